/*
 * Takes URLs apart with libcurl's URL parser and answers questions about the parts: which proxy
 * applies, whether two URLs share an origin, what a native hop sends, and where a redirect leads.
 * SplitUrl comes first, because the other checks compare its lower-case host, bracket-free
 * addresses and filled-in default port as plain text. Proxy settings are read from the environment
 * only in FromEnvironment; everything else works on its arguments.
 */
#include "platform/httpclient/url_facts.hpp"

#include <curl/curl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <cctype>
#include <cstdlib>

#include "platform/text/ascii.hpp"

namespace tidewell::platform::httpclient {
namespace {

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

// True when an entry of NO_PROXY matches the host (and port, when the entry names one).
bool noProxyMatches(const std::string& list, const UrlParts& url) {
  boost::system::error_code ec;
  const auto hostIp = boost::asio::ip::make_address(url.host, ec);
  const bool hostIsIp = !ec;
  std::string_view rest = list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // Lower-cased because the URL's host already is, and the comparisons below are exact.
    std::string entry = platform::text::ToLower(Trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (const auto slash = entry.find('/'); slash != std::string::npos && hostIsIp) {
      if (hostIp.is_v4()) {
        auto net = boost::asio::ip::make_network_v4(entry, ec);
        if (!ec &&
            (hostIp.to_v4().to_uint() & net.netmask().to_uint()) == net.network().to_uint()) {
          return true;
        }
      } else {
        auto net = boost::asio::ip::make_network_v6(entry, ec);
        if (!ec) {
          // The host is given the entry's prefix length, so equal networks mean that it lies
          // inside.
          auto hosts = boost::asio::ip::network_v6(hostIp.to_v6(), net.prefix_length());
          if (hosts.network() == net.network()) return true;
        }
      }
      continue;
    }
    std::string entryHost = entry, entryPort;
    // Tried before the port is split off, or the last colon of a bare "::1" would be taken for a
    // port separator.
    if (auto ip = boost::asio::ip::make_address(entry, ec); !ec) {
      if (hostIsIp && ip == hostIp) return true;
      continue;
    }
    if (entry.front() == '[') {
      const auto close = entry.find(']');
      if (close == std::string::npos) continue;
      // "[::1]:8080" gives host "::1" and port "8080".
      entryHost = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
    } else if (const auto colon = entry.rfind(':'); colon != std::string::npos) {
      entryHost = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    if (!entryPort.empty() && entryPort != url.port) continue;
    // "*.example.com" becomes ".example.com", which matches a.example.com but not example.com
    // itself.
    if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
    if (entryHost.starts_with(".")) {
      // A plain entry matches the host and its subdomains; the added dot keeps "example.com" from
      // matching badexample.com.
      if (url.host.ends_with(entryHost)) return true;
    } else if (url.host == entryHost || url.host.ends_with("." + entryHost)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string EnvAny(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    // A variable set to the empty string counts as unset, so the lower-case name still gets its
    // turn.
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return {};
}

// Via libcurl's parser, as libcurl reads the URL.
std::optional<UrlParts> SplitUrl(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  // The flag lets schemes unknown to this libcurl parse as well; the string copy supplies the
  // terminating null that a view may lack.
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) ==
      CURLUE_OK) {
    UrlParts parts;
    auto get = [u](CURLUPart part, unsigned flags = 0) -> std::optional<std::string> {
      char* v = nullptr;
      std::optional<std::string> value;
      // libcurl allocates `v`; its text is copied into `value` before the free below, which
      // accepts null when the part is absent.
      if (curl_url_get(u, part, &v, flags) == CURLUE_OK && v) value = v;
      curl_free(v);
      return value;
    };
    parts.writtenHost = get(CURLUPART_HOST);
    parts.path = get(CURLUPART_PATH);
    parts.query = get(CURLUPART_QUERY);
    parts.hasUser = get(CURLUPART_USER) || get(CURLUPART_PASSWORD);
    parts.scheme = get(CURLUPART_SCHEME).value_or("");
    parts.host = parts.writtenHost.value_or("");
    parts.port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    parts.scheme = platform::text::ToLower(parts.scheme);
    parts.host = platform::text::ToLower(parts.host);
    // An IPv6 host loses its brackets here so that make_address can read it; writtenHost keeps
    // them for the Host field.
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
      parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    out = std::move(parts);
  }
  curl_url_cleanup(u);
  return out;
}

std::string ProxyFor(const ProxySettings& settings, const UrlParts& url) {
  // Checked before the settings, so a loopback host is reached directly whatever they say.
  if (url.host.empty() || isLoopback(url.host)) return {};
  std::string proxy;
  if (url.scheme == "https") {
    proxy = settings.httpsProxy;
  } else if (url.scheme == "http") {
    proxy = settings.httpProxy;
  }
  if (proxy.empty() || noProxyMatches(settings.noProxy, url)) return {};
  return proxy;
}

bool SameOrigin(const std::optional<UrlParts>& a, const std::optional<UrlParts>& b) {
  return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

ProxySettings ProxySettings::FromEnvironment() {
  return ProxySettings{.httpsProxy = EnvAny("HTTPS_PROXY", "https_proxy"),
                       .httpProxy = EnvAny("HTTP_PROXY", "http_proxy"),
                       .noProxy = EnvAny("NO_PROXY", "no_proxy")};
}

std::string ProxySettings::ProxyFor(std::string_view url) const {
  auto parts = SplitUrl(url);
  // Qualified because the member's own name hides the free function.
  return parts ? httpclient::ProxyFor(*this, *parts) : std::string();
}

void DescribeNativeHop(const UrlParts& parts, UrlInfo& info) {
  // Returning here leaves `info` untouched, so a URL with a user or password is not marked native.
  if (!parts.writtenHost || !parts.path || parts.hasUser) return;
  info.native = true;
  info.hostField = *parts.writtenHost;
  if (parts.port != (parts.scheme == "https" ? "443" : "80")) info.hostField += ":" + parts.port;
  info.connectHost = parts.host;
  info.port = parts.port;
  info.target = *parts.path;
  if (parts.query) info.target += "?" + *parts.query;
  // Without the query, unlike the target: for "/a?b=1" the target is "/a?b=1" and the cookie path
  // "/a".
  info.cookiePath = *parts.path;
}

std::string AbsoluteLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  char* v = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &v, 0) == CURLUE_OK && v) {
    out = v;
  }
  curl_free(v);
  curl_url_cleanup(u);
  return out;
}

}  // namespace tidewell::platform::httpclient
