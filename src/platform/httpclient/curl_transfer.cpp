#include "platform/httpclient/curl_transfer.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/httpclient/reply_head.hpp"
#include "platform/httpclient/tls_trust.hpp"
#include "platform/text/ascii.hpp"

namespace tidewell::platform::httpclient {
namespace {

constexpr long kReceiveBufferBytes = 1024;      // replies are small; 16 KiB per handle adds up
constexpr long kUploadBufferBytes = 16 * 1024;  // the smallest libcurl takes

}  // namespace

size_t Transfer::onBody(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t n = size * count;
  if (t->response.body.size() + n > t->maxBody) {
    t->tooLarge = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, n);
  return n;
}

size_t Transfer::onRead(char* to, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::string& body = t->job.request.body;
  const size_t n = std::min(size * count, body.size() - t->bodyRead);
  std::memcpy(to, body.data() + t->bodyRead, n);
  t->bodyRead += n;
  return n;
}

int Transfer::onSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(self);
  if (origin != SEEK_SET || offset != 0 || !MaySendAgain(t->resendable, t->bodyRead > 0)) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->bodyRead = 0;
  return CURL_SEEKFUNC_OK;
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * count);
  // Heads, interim replies and trailers together stay within one head's bound, as on the
  // client's own connections; libcurl would take trailers without end.
  t->headBytes += line.size();
  if (t->headBytes > kMaxReplyHeaderBytes) {
    t->headTooLarge = true;
    return 0;  // aborts the transfer
  }
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new reply (interim, proxy or redirect) begins
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    if (t->response.headers.empty()) t->response.headers.reserve(8);  // one allocation
    std::string name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    // Two lengths that disagree leave the reply's end unknown: refused, as on the
    // client's own connections (libcurl would take the last).
    if (platform::text::EqualsIgnoreCase(name, "Content-Length")) {
      const std::string earlier = t->response.Header("Content-Length");
      if (!earlier.empty() && earlier != value) {
        t->lengthsDiffer = true;
        return 0;
      }
    }
    t->response.headers.emplace_back(std::move(name), std::move(value));
    if (platform::text::EqualsIgnoreCase(t->response.headers.back().first, "Set-Cookie")) {
      t->cookiesSeen->store(true, std::memory_order_relaxed);
    }
  }
  return size * count;
}

std::unique_ptr<Transfer> NewTransfer(Common& common, curl_opensocket_callback openSocket,
                                      curl_closesocket_callback closeSocket, void* socketData) {
  auto t = std::make_unique<Transfer>();
  CURL* e = t->easy = curl_easy_init();
  if (!e) return nullptr;
  const ClientOptions& o = common.options;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kTcpKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kTcpKeepAliveSeconds);
  curl_easy_setopt(
      e, CURLOPT_MAXAGE_CONN,
      std::max<long>(1, std::chrono::ceil<std::chrono::seconds>(o.idleTimeout).count()));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  // libcurl would decode every coding it knows (deflate, br, gzip twice); the body is
  // decoded here as on the client's own connections instead.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, o.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, common.libcurlNoProxy.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, common.share);
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // turns the cookie engine on
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, socketData);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, socketData);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  // libcurl would add a Proxy-Connection field of its own to what goes to a proxy.
  t->proxyHeaderList = curl_slist_append(nullptr, "Proxy-Connection:");
  curl_easy_setopt(e, CURLOPT_PROXYHEADER, t->proxyHeaderList);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
  curl_easy_setopt(e, CURLOPT_READDATA, t.get());
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  t->cookiesSeen = &common.cookiesSeen;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  TrustOnLibcurl(e, o);
  return t;
}

void PrepareTransfer(Transfer& t, Common& common, const UrlInfo& info, Clock::time_point now,
                     long fresh) {
  CURL* e = t.easy;
  t.origin = info.origin;
  if (t.freshSet != fresh) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, fresh);
    t.freshSet = fresh;
  }
  if (t.forbidSet) {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 0L);
    t.forbidSet = 0;
  }
  if (t.urlSet != t.job.request.url) {
    curl_easy_setopt(e, CURLOPT_URL, t.job.request.url.c_str());
    t.urlSet = t.job.request.url;
  }
  // Without the shared store a hop neither sends cookies nor keeps those it is set.
  if (t.unsharedSet != t.job.foreignOrigin) {
    curl_easy_setopt(e, CURLOPT_SHARE, t.job.foreignOrigin ? nullptr : common.share);
    t.unsharedSet = t.job.foreignOrigin;
  }
  // Empty string: never a proxy, and curl does not consult the environment itself.
  if (!t.proxySetOnce || t.proxySet != info.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, info.proxy.c_str());
    t.proxySet = info.proxy;
    t.proxySetOnce = true;
  }
  const long remaining = std::max<long>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(t.job.deadline - now).count());
  if (t.timeoutSet != remaining) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, remaining);
    t.timeoutSet = remaining;
  }
  const long connectLimit =
      std::min<long>(remaining, static_cast<long>(common.options.connectTimeout.count()));
  if (t.connectTimeoutSet != connectLimit) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectLimit);
    t.connectTimeoutSet = connectLimit;
  }

  if (!t.headerList || t.listedHeaders != t.job.request.headers) {
    if (t.headerList) curl_slist_free_all(t.headerList);
    t.headerList = nullptr;
    bool hasContentType = false;
    std::string line;
    for (const auto& [name, value] : t.job.request.headers) {
      line.clear();
      AppendHeaderLine(line, name, value, ";");
      hasContentType = hasContentType || CanonicalHeaderName(name) == "Content-Type";
      t.headerList = curl_slist_append(t.headerList, line.c_str());
    }
    // Headers curl would add by itself but this client does not send.
    t.headerList = curl_slist_append(t.headerList, "Accept:");
    t.headerList = curl_slist_append(t.headerList, "Expect:");
    if (!hasContentType) t.headerList = curl_slist_append(t.headerList, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
    t.listedHeaders = t.job.request.headers;
  }

  // The method options stay on the handle; they are set again only when the method
  // differs from the handle's last one. The body is set for every request that has one.
  std::string method = platform::text::ToUpper(t.job.request.method);
  const Verb verb = method == "GET"    ? Verb::get
                    : method == "HEAD" ? Verb::head
                    : method == "POST" ? Verb::post
                                       : Verb::custom;
  const bool sameVerb = verb == t.verbSet && (verb != Verb::custom || method == t.customSet);
  if (!sameVerb) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
    if (verb == Verb::get) curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (verb == Verb::head) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  }
  if (verb == Verb::post || verb == Verb::custom) {
    // The body is handed out through the read callback, which refuses to start it again
    // once given for a method that must not be sent twice (see onSeek).
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t.job.request.body.size()));
  }
  t.bodyRead = 0;
  t.resendable = MayResend(method);
  if (!sameVerb) {
    if (verb == Verb::custom) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    t.verbSet = verb;
    t.customSet = verb == Verb::custom ? std::move(method) : std::string();
  }
  t.response = HttpResponse{};
  t.tooLarge = false;
  t.headBytes = 0;
  t.headTooLarge = false;
  t.lengthsDiffer = false;
  t.errorBuffer[0] = '\0';
}

}  // namespace tidewell::platform::httpclient
