// A reply body as both transports hand it to the caller: how many raw bytes a reply may
// bring, which Content-Encoding values mean gzip, and the one decoding step (gzip only; any
// other coding is left as it came) with its three ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/httpclient/hop_rules.hpp"
#include "platform/httpclient/http_client.hpp"

namespace tidewell::platform::httpclient {

// Whether a Content-Encoding value says gzip: "gzip" or "x-gzip", alone or listed with
// "identity" codings (which change nothing), as libcurl decodes it.
bool IsGzipCoding(std::string_view value);

// The most raw body bytes a reply may bring: a gzip body is at most a little larger than
// what it holds, and the bound is on what it holds.
constexpr std::size_t RawBodyLimit(std::size_t maxBody) { return maxBody + maxBody / 64 + 4096; }

enum class BodyDecoding { ok, refused, broken };

// Decodes a reply's body. `refused`: the send fails (the body is too large); `broken`: the
// reply stands, its raw body kept and `bodyError` set.
BodyDecoding DecodeReplyBody(HttpResponse& response, std::size_t maxBody);

// Decodes a hop's reply body; false when that ended the send: refused, or a reply whose
// body does not decode, which stands as it came.
bool DecodeForJob(Job& job, HttpResponse& response, std::size_t maxBody);

}  // namespace tidewell::platform::httpclient
