// Set-Cookie handling for the client's own HTTP/1.1 path: a received cookie is turned into
// the Netscape cookie-file line that libcurl's cookie store takes (CURLOPT_COOKIELIST), so
// that both paths share the one in-memory store and apply libcurl's rules alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tidewell::platform::httpclient {

// The store line for one Set-Cookie value received on a request to `host` (lower case, no
// port, no IPv6 brackets) for the URL path `requestPath` ("/" when empty, no query), made
// over TLS when `secureRequest`; nowSeconds is the current time for Max-Age. The seven
// TAB-separated fields are domain ("#HttpOnly_" in front for an HttpOnly cookie),
// include-subdomains, path, secure, expiry (0: session; 1: already expired, which deletes a
// stored cookie of the same name, domain and path), name and value.
// nullopt where libcurl would drop the cookie: no "=" in the first pair, a Domain the host
// does not domain-match or that is a public suffix, Secure (or a __Secure-/__Host- name)
// without a secure origin, control bytes in the name or value, over-long parts, ...
std::optional<std::string> NetscapeCookieLine(std::string_view setCookieValue,
                                              std::string_view host,
                                              std::string_view requestPath, bool secureRequest,
                                              std::int64_t nowSeconds);

}  // namespace tidewell::platform::httpclient
