/*
 * Turns a reply's raw body into the one the caller receives. The Content-Encoding header picks the
 * path, and the size bound applies to the decoded bytes. The outcome either ends the job here or
 * leaves it with the caller to go on.
 */
#include "platform/httpclient/reply_body.hpp"

#include <utility>

#include "platform/httpclient/gzip_body.hpp"
#include "platform/httpclient/url_facts.hpp"
#include "platform/text/ascii.hpp"

namespace tidewell::platform::httpclient {

bool IsGzipCoding(std::string_view value) {
  int gzips = 0;
  for (std::size_t from = 0; from <= value.size();) {
    const auto to = std::min(value.find(',', from), value.size());
    const std::string coding = Trim(value.substr(from, to - from));
    if (platform::text::EqualsIgnoreCase(coding, "gzip") ||
        platform::text::EqualsIgnoreCase(coding, "x-gzip")) {
      ++gzips;
    } else if (!coding.empty() && !platform::text::EqualsIgnoreCase(coding, "identity")) {
      return false;
    }
    from = to + 1;
  }
  // Exactly one layer is decoded: "gzip, identity" counts 1 and passes, while "gzip, gzip" counts
  // 2 and the body stays as it came.
  return gzips == 1;
}

BodyDecoding DecodeReplyBody(HttpResponse& response, std::size_t maxBody) {
  bool gzip = false;
  for (const auto& [name, value] : response.headers) {
    // Each match overwrites the flag, so the last of repeated headers decides.
    if (platform::text::EqualsIgnoreCase(name, "Content-Encoding")) gzip = IsGzipCoding(value);
  }
  if (!gzip || response.body.empty()) {
    return response.body.size() <= maxBody ? BodyDecoding::ok : BodyDecoding::refused;
  }
  auto decoded = GunzipBodyOrWhy(response.body, maxBody);
  if (!decoded && decoded.error().tooLarge) return BodyDecoding::refused;
  if (!decoded) {
    // The body is assigned only on success, so the raw bytes stay beside this error text.
    response.bodyError = std::move(decoded.error().text);
    return BodyDecoding::broken;
  }
  response.body = std::move(*decoded);
  return BodyDecoding::ok;
}

bool DecodeForJob(Job& job, HttpResponse& response, std::size_t maxBody) {
  switch (DecodeReplyBody(response, maxBody)) {
    case BodyDecoding::refused:
      FailJob(job, Failure::bodyTooLarge);
      return false;
    case BodyDecoding::broken:
      // The job is completed here, so after false the caller must not complete it again.
      response.url = job.request.url;
      job.done(std::move(response));
      return false;
    case BodyDecoding::ok:
      break;
  }
  return true;
}

}  // namespace tidewell::platform::httpclient
