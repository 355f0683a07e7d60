// Decoding of gzip-encoded reply bodies for the client's own HTTP/1.1 path, with the
// results libcurl gives for the same bytes (so both paths answer alike).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tidewell::platform::httpclient {

// The decoded bytes of `body`. Concatenated gzip members are decoded one after another;
// a corrupt or truncated body, or bytes after a member that do not start another one, give
// "Error while processing content unencoding: <reason>". More than maxBytes decoded bytes
// give "reply body too large". An empty body decodes to an empty string.
std::expected<std::string, std::string> GunzipBody(std::string_view body, std::size_t maxBytes);

// The same with the kind of failure beside its text: too large (the send fails) or not.
struct GunzipFailure {
  bool tooLarge = false;
  std::string text;
};
std::expected<std::string, GunzipFailure> GunzipBodyOrWhy(std::string_view body,
                                                         std::size_t maxBytes);

}  // namespace tidewell::platform::httpclient
