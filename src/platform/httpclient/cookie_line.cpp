#include "platform/httpclient/cookie_line.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <libpsl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/text/ascii.hpp"

namespace tidewell::platform::httpclient {
namespace {

// libcurl's limits: a longer header is ignored, a longer name or value drops the cookie.
constexpr std::size_t kMaxLine = 5000;
constexpr std::size_t kMaxName = 4096;
constexpr std::size_t kMaxPslName = 255;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Control bytes other than TAB, and DEL.
bool hasBadOctet(std::string_view s) {
  for (unsigned char c : s)
    if ((c >= 0x01 && c <= 0x1f && c != '\t') || c == 0x7f) return true;
  return false;
}

bool isIpAddress(std::string_view host) {
  const std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// `domain` (no leading dot) is `host` or a parent domain of it, case-insensitively.
bool domainMatches(std::string_view domain, std::string_view host) {
  if (host.size() < domain.size()) return false;
  if (!text::EqualsIgnoreCase(host.substr(host.size() - domain.size()), domain)) return false;
  return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

// Plain HTTP to the loopback host counts as a secure origin, as it does for libcurl.
bool secureContext(std::string_view host, bool secureRequest) {
  return secureRequest || text::EqualsIgnoreCase(host, "localhost") || host == "127.0.0.1" ||
         host == "::1";
}

// The public suffix list libcurl consults: the system's file when present, else the
// built-in one. Loaded once, read-only afterwards.
const psl_ctx_t* publicSuffixes() {
  struct Free {
    void operator()(psl_ctx_t* p) const { psl_free(p); }
  };
  static const std::unique_ptr<psl_ctx_t, Free> latest(psl_latest(nullptr));
  return latest ? latest.get() : psl_builtin();
}

bool domainAcceptable(std::string_view host, std::string_view domain) {
  if (host.size() > kMaxPslName || domain.size() > kMaxPslName) return false;
  const psl_ctx_t* psl = publicSuffixes();
  return psl && psl_is_cookie_domain_acceptable(psl, text::ToLower(host).c_str(),
                                                text::ToLower(domain).c_str()) != 0;
}

// Max-Age as libcurl reads it: one opening quote skipped, a leading number taken; no number
// or a negative one expires the cookie at once, an overflow is "never".
std::int64_t maxAgeExpiry(std::string_view value, std::int64_t now) {
  constexpr auto kNever = std::numeric_limits<std::int64_t>::max();
  if (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
  const std::string digits(value);
  const char* start = digits.c_str();
  if (*start == '-' || (*start >= '\t' && *start <= '\r')) return 1;
  char* end = nullptr;
  errno = 0;
  const long long seconds = std::strtoll(start, &end, 10);
  if (errno == ERANGE) return kNever;
  if (end == start || seconds == 0) return 1;
  return kNever - now < seconds ? kNever : now + seconds;
}

// Expires through curl_getdate: unreadable means a session cookie, the epoch itself 1.
std::int64_t expiresExpiry(std::string_view value) {
  const std::string date(value);
  const std::int64_t t = curl_getdate(date.c_str(), nullptr);
  if (t == 0) return 1;
  return t < 0 ? 0 : t;
}

// The path a cookie without a Path attribute gets: up to and including the last "/".
std::string defaultPath(std::string_view requestPath) {
  requestPath = requestPath.substr(0, requestPath.find('?'));
  const auto slash = requestPath.rfind('/');
  if (slash == std::string_view::npos) return "/";
  return std::string(requestPath.substr(0, slash + 1));
}

}  // namespace

std::optional<std::string> NetscapeCookieLine(std::string_view setCookieValue,
                                              std::string_view host,
                                              std::string_view requestPath, bool secureRequest,
                                              std::int64_t nowSeconds) {
  if (setCookieValue.size() > kMaxLine) return std::nullopt;
  const bool secureOrigin = secureContext(host, secureRequest);
  const bool hostIsIp = isIpAddress(host);

  std::optional<std::string_view> name, value, path, domain, maxAge, expires;
  bool secure = false, httpOnly = false, secureName = false, hostName = false;

  for (std::size_t pos = 0; pos <= setCookieValue.size();) {
    const std::size_t semi = std::min(setCookieValue.find(';', pos), setCookieValue.size());
    std::string_view pair = setCookieValue.substr(pos, semi - pos);
    pos = semi + 1;
    while (!pair.empty() && isBlank(pair.front())) pair.remove_prefix(1);
    if (pair.empty() || pair.front() == '=') continue;  // no name at all: skipped

    const auto eq = pair.find('=');
    const bool hasEq = eq != std::string_view::npos;
    const std::string_view n = trim(pair.substr(0, eq));
    const std::string_view v = hasEq ? trim(pair.substr(eq + 1)) : std::string_view{};
    if (n.size() >= kMaxName - 1 || v.size() >= kMaxName - 1 || n.size() + v.size() > kMaxName)
      return std::nullopt;
    if (v.find('\t') != std::string_view::npos) return std::nullopt;
    // Any pair with a reserved prefix binds the cookie to its rules.
    if (n.size() > 3) {
      secureName |= startsWithIgnoreCase(n, "__Secure-");
      hostName |= startsWithIgnoreCase(n, "__Host-");
    }

    if (!name) {  // the first pair is the cookie itself
      if (!hasEq || n.find('\t') != std::string_view::npos) return std::nullopt;
      name = n;
      value = v;
    } else if (v.empty() && text::EqualsIgnoreCase(n, "secure")) {
      if (!secureOrigin) return std::nullopt;
      secure = true;
    } else if (v.empty() && text::EqualsIgnoreCase(n, "httponly")) {
      httpOnly = true;
    } else if (!hasEq) {
      // A bare word that names no flag: ignored.
    } else if (text::EqualsIgnoreCase(n, "path")) {
      path = v;
    } else if (text::EqualsIgnoreCase(n, "domain")) {
      if (v.empty()) continue;
      std::string_view d = v.front() == '.' ? v.substr(1) : v;
      if (hostIsIp ? d != host : !domainMatches(d, host)) return std::nullopt;
      domain = d;
    } else if (text::EqualsIgnoreCase(n, "max-age")) {
      maxAge = v;
    } else if (text::EqualsIgnoreCase(n, "expires")) {
      expires = v;
    }
  }
  if (!name || hasBadOctet(*name) || hasBadOctet(*value)) return std::nullopt;

  // A Domain on an IP host only confirms the host: the cookie stays host-only.
  const bool includeSubdomains = domain && !hostIsIp;
  const std::string_view cookieDomain = domain ? *domain : host;
  const std::string cookiePath = path ? std::string(*path) : defaultPath(requestPath);
  if (secureName && !secure) return std::nullopt;
  if (hostName && !(secure && cookiePath == "/" && !includeSubdomains)) return std::nullopt;
  if (!isIpAddress(cookieDomain) && !domainAcceptable(host, cookieDomain)) return std::nullopt;

  const std::int64_t expiry = maxAge    ? maxAgeExpiry(*maxAge, nowSeconds)
                              : expires ? expiresExpiry(*expires)
                                        : 0;

  std::string line;
  if (httpOnly) line += "#HttpOnly_";
  if (includeSubdomains) line += '.';
  line += cookieDomain;
  line += includeSubdomains ? "\tTRUE\t" : "\tFALSE\t";
  // The file format reads an empty field or a boolean there as "no path": "/" says the same.
  const bool plainPath = !cookiePath.empty() && cookiePath != "TRUE" && cookiePath != "FALSE";
  line += plainPath ? cookiePath : std::string("/");
  line += secure ? "\tTRUE\t" : "\tFALSE\t";
  line += std::to_string(expiry);
  line += '\t';
  line += *name;
  line += '\t';
  line += *value;
  return line;
}

}  // namespace tidewell::platform::httpclient
