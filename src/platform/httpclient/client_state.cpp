/*
 * Sets up libcurl's process-wide state and a cookie share guarded by one mutex, and keeps that
 * store within bounds. A reply's Set-Cookie headers become store lines, pass the bounds, and reach
 * the store through a lazily made easy handle that carries no transfers here. URLs are resolved to
 * a proxy and a small origin number, which callers without their own book get through a locked
 * one.
 */
#include "platform/httpclient/client_state.hpp"

#include <algorithm>
#include <chrono>

#include "platform/httpclient/cookie_line.hpp"
#include "platform/httpclient/tls_trust.hpp"
#include "platform/text/ascii.hpp"

namespace tidewell::platform::httpclient {
namespace {

std::once_flag globalInitOnce;

}  // namespace

Common::Common(ClientOptions o) : options(std::move(o)) {
  std::call_once(globalInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  share = curl_share_init();
  TrustOnOwnConnections(tls, options);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  // The unary plus turns the lambda into a plain function pointer, which a variadic call needs.
  curl_share_setopt(
      share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data, curl_lock_access, void* self) {
        static_cast<Common*>(self)->shareMutex.lock();
      });
  curl_share_setopt(
      share, CURLSHOPT_UNLOCKFUNC,
      +[](CURL*, curl_lock_data, void* self) { static_cast<Common*>(self)->shareMutex.unlock(); });
}

Common::~Common() {
  // The writer is attached to the share, and libcurl refuses to clean up a share still in use, so
  // it goes first.
  if (cookieWriter) curl_easy_cleanup(cookieWriter);
  curl_share_cleanup(share);
}

void Common::storeCookie(const std::string& netscapeLine) {
  std::lock_guard lock(cookieWriterMutex);
  if (!cookieWriter) {
    cookieWriter = curl_easy_init();
    if (!cookieWriter) return;
    curl_easy_setopt(cookieWriter, CURLOPT_SHARE, share);
    curl_easy_setopt(cookieWriter, CURLOPT_COOKIEFILE, "");
  }
  // Takes shareMutex through the lock callback, so cookieWriterMutex always comes before it.
  curl_easy_setopt(cookieWriter, CURLOPT_COOKIELIST, netscapeLine.c_str());
}

void Common::admitCookies(const Headers& headers, std::string_view host, std::string_view path,
                          bool tls, bool store) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // libcurl takes no more than the first 50 of one reply; our own connections do the same.
  constexpr int kMaxCookiesPerReply = 50;
  int seen = 0;
  for (const auto& [name, value] : headers) {
    if (!platform::text::EqualsIgnoreCase(name, "Set-Cookie")) continue;
    if (++seen > kMaxCookiesPerReply) break;
    const auto line = NetscapeCookieLine(value, host, path, tls, now);
    if (!line) continue;
    std::vector<std::string> drop;
    {
      std::lock_guard lock(cookieBoundsMutex);
      drop = cookieBounds.Admit(*line);
    }
    // Store first, then drop: for an oversized cookie the drop list holds the deletion of this
    // very line.
    if (store) storeCookie(*line);
    for (const auto& gone : drop) storeCookie(gone);
  }
}

UrlInfo Common::describeUrl(const std::string& url) {
  UrlInfo info;
  auto parts = SplitUrl(url);
  if (!parts) return info;
  info.proxy = ProxyFor(options.proxy, *parts);
  if (parts->host.empty()) return info;
  if (options.nativeHttp && (parts->scheme == "http" || parts->scheme == "https") &&
      info.proxy.empty()) {
    DescribeNativeHop(*parts, info);
    info.tls = parts->scheme == "https";
  }
  const std::string key =
      parts->scheme + "://" + parts->host + ":" + parts->port + " " + info.proxy;
  std::lock_guard lock(originMutex);
  // Entries are only appended, so an index stays valid; with 32 tracked, a new origin leaves
  // info.origin at its default.
  auto it = std::ranges::find(origins, key);
  if (it != origins.end()) {
    info.origin = static_cast<int>(it - origins.begin());
  } else if (origins.size() < kTrackedOrigins) {
    origins.push_back(key);
    info.origin = static_cast<int>(origins.size() - 1);
  }
  return info;
}

UrlInfo Common::lookUpShared(const std::string& url) {
  std::lock_guard lock(sharedUrlsMutex);
  // Copied out before the lock ends; describeUrl takes originMutex inside it.
  return *sharedUrls.Find(url, [this](const std::string& u) { return describeUrl(u); });
}

}  // namespace tidewell::platform::httpclient
