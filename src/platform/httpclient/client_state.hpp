// What every thread's part of the client shares: the settings, libcurl's cookie store (with
// its bounds, and the writer that puts cookies from our own connections into it), the TLS
// context of our own connections, the origins counted for hand-off, the number of idle
// connections over all threads, and the book of URL facts for callers outside the pool.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpclient/cookie_bounds.hpp"
#include "platform/httpclient/http_client.hpp"
#include "platform/httpclient/url_facts.hpp"

namespace tidewell::platform::httpclient {

inline constexpr int kTrackedOrigins = 32;  // origins whose idle connections are counted
// TCP keep-alive on every connection of both transports: the first probe after this long
// idle, then one every as long.
inline constexpr long kTcpKeepAliveSeconds = 30;

struct Common {
  ClientOptions options;
  // libcurl reads no_proxy (else NO_PROXY) from the environment on every transfer unless
  // it is given a list; the environment is read once here and its value handed over.
  std::string libcurlNoProxy = EnvAny("no_proxy", "NO_PROXY");
  CURLSH* share = nullptr;
  std::mutex shareMutex;  // libcurl takes it around every use of the cookie store
  std::atomic<long> idleConnections{0};
  // Set once any reply has set a cookie: from then on every hop goes through libcurl, whose
  // store sends cookies back.
  std::atomic<bool> cookiesSeen{false};
  // Trust roots and protocol floor of TLS on our own connections, as libcurl's.
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
  std::mutex cookieWriterMutex;
  CURL* cookieWriter = nullptr;  // guarded by cookieWriterMutex; puts lines into the store
  std::mutex cookieBoundsMutex;
  CookieBounds cookieBounds;  // guarded by cookieBoundsMutex

  std::mutex originMutex;
  std::vector<std::string> origins;  // guarded by originMutex
  std::mutex sharedUrlsMutex;
  UrlBook sharedUrls;  // guarded by sharedUrlsMutex

  explicit Common(ClientOptions o);
  ~Common();
  Common(const Common&) = delete;
  Common& operator=(const Common&) = delete;

  // Stores a cookie that a reply on one of our own connections set, as libcurl would have.
  void storeCookie(const std::string& netscapeLine);

  // After a reply that set cookies: stores them when it came on our own connections
  // (`store`; libcurl's transfers have stored theirs), then drops from the store what its
  // bounds no longer hold. `host` and `path` are the request's, as the cookies' defaults.
  void admitCookies(const Headers& headers, std::string_view host, std::string_view path, bool tls,
                    bool store);

  // Proxy and origin of a URL. The origin is scheme, host, port and proxy: connections
  // to one origin are interchangeable.
  UrlInfo describeUrl(const std::string& url);

  // For callers outside the pool, which have no book of their own.
  UrlInfo lookUpShared(const std::string& url);
};

}  // namespace tidewell::platform::httpclient
