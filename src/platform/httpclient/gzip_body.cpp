#include "platform/httpclient/gzip_body.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "platform/httpclient/hop_rules.hpp"

namespace tidewell::platform::httpclient {
namespace {

constexpr std::size_t kChunk = 16 * 1024;

std::unexpected<GunzipFailure> decodeError(const z_stream& z, const char* fallback) {
  return std::unexpected(GunzipFailure{
      .tooLarge = false,
      .text = std::string("Error while processing content unencoding: ") +
              (z.msg ? z.msg : fallback)});
}

}  // namespace

std::expected<std::string, std::string> GunzipBody(std::string_view body, std::size_t maxBytes) {
  auto decoded = GunzipBodyOrWhy(body, maxBytes);
  if (!decoded) return std::unexpected(std::move(decoded.error().text));
  return std::move(*decoded);
}

std::expected<std::string, GunzipFailure> GunzipBodyOrWhy(std::string_view body,
                                                         std::size_t maxBytes) {
  std::string out;
  if (body.empty()) return out;

  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return decodeError(z, "cannot start zlib");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};

  auto* next = reinterpret_cast<const Bytef*>(body.data());
  std::size_t left = body.size();  // input not yet handed to zlib
  char chunk[kChunk];
  for (;;) {
    if (z.avail_in == 0 && left > 0) {
      // avail_in is 32 bits wide: hand over a huge body piece by piece.
      z.next_in = const_cast<Bytef*>(next);
      z.avail_in = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
      next += z.avail_in;
      left -= z.avail_in;
    }
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = kChunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = kChunk - z.avail_out;
    if (produced > maxBytes - out.size())  // out.size() never exceeds maxBytes
      return std::unexpected(
          GunzipFailure{.tooLarge = true, .text = FailureText(Failure::bodyTooLarge)});
    out.append(chunk, produced);

    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0 && left == 0) return out;
      // More bytes: they must be another member (a bad header fails in the next round).
      if (inflateReset(&z) != Z_OK) return decodeError(z, "cannot restart zlib");
      continue;
    }
    if (rc == Z_OK) continue;
    // With a fresh output chunk every round, no progress means the input ran out.
    if (rc == Z_BUF_ERROR) return decodeError(z, "truncated gzip data");
    return decodeError(z, "Unknown failure within decompression software.");
  }
}

}  // namespace tidewell::platform::httpclient
