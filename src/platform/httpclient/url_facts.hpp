// URL facts for the client: a URL's scheme, host and port, the proxy it goes through
// (HTTPS_PROXY / HTTP_PROXY / NO_PROXY), what a hop on the client's own connections writes
// for it (request target, Host field, cookie path), redirect targets made absolute, and the
// per-thread book that keeps each URL's facts so that a URL is parsed once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/httpclient/http_client.hpp"

namespace tidewell::platform::httpclient {

// The first set value of the upper-case, then the lower-case environment variable.
std::string EnvAny(const char* upper, const char* lower);

// Leading and trailing white space removed.
std::string Trim(std::string_view s);

struct UrlParts {
  std::string scheme, host, port;  // lower case; host without IPv6 brackets; port always set
  // As written (host with IPv6 brackets), when the URL has them.
  std::optional<std::string> writtenHost, path, query;
  bool hasUser = false;  // a user name or password in the URL
};

// The parts of an absolute URL, or nothing when it does not parse; one parse gives all.
std::optional<UrlParts> SplitUrl(std::string_view url);

// The proxy for a split URL, or empty for a direct connection.
std::string ProxyFor(const ProxySettings& settings, const UrlParts& url);

// Scheme, host and port alike: the same origin, to which credentials and cookies may go.
bool SameOrigin(const std::optional<UrlParts>& a, const std::optional<UrlParts>& b);

// What a URL needs before a transfer can go to it: the proxy and which origin it reaches
// (-1 when it is not tracked).
struct UrlInfo {
  std::string proxy;
  int origin = -1;
  // A hop to an http:// or https:// URL without a proxy may run on a connection of our own.
  bool native = false;
  bool tls = false;
  std::string hostField;    // the Host header: host as written, [v6], ":port" unless 80
  std::string connectHost;  // lower case, without brackets
  std::string port;
  std::string target;      // path and query, as on the request line
  std::string cookiePath;  // the URL's path, for cookies its replies set
};

// Fills in what a hop needs to speak to the URL's server itself: the request line's target
// and the Host header as libcurl would write them. Left as it is (not native) for a URL
// with a user name or password, which stays with libcurl.
void DescribeNativeHop(const UrlParts& parts, UrlInfo& info);

// A Location resolved against the URL it came from, as libcurl resolves redirects; empty
// when either does not parse.
std::string AbsoluteLocation(const std::string& base, const std::string& location);

// Remembers what each URL needs, so that a URL is parsed once rather than per send.
class UrlBook {
 public:
  static constexpr std::size_t kSize = 64;  // forgotten all at once when full

  // Shared, so that a hop can hold on to its entry while the book forgets it.
  template <class Compute>
  const std::shared_ptr<const UrlInfo>& Find(const std::string& url, Compute compute) {
    if (auto it = entries_.find(url); it != entries_.end()) return it->second;
    if (entries_.size() >= kSize) entries_.clear();
    return entries_.emplace(url, std::make_shared<const UrlInfo>(compute(url))).first->second;
  }

 private:
  std::unordered_map<std::string, std::shared_ptr<const UrlInfo>> entries_;
};

}  // namespace tidewell::platform::httpclient
