#include "platform/httpclient/http_client.hpp"

#include <curl/curl.h>
#include <openssl/x509v3.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/httpclient/cookie_bounds.hpp"
#include "platform/httpclient/cookie_line.hpp"
#include "platform/httpclient/hop_rules.hpp"
#include "platform/httpclient/reply_body.hpp"
#include "platform/httpclient/reply_head.hpp"
#include "platform/httpclient/tls_trust.hpp"
#include "platform/httpclient/url_facts.hpp"
#include "platform/runtime/io_pool.hpp"
#include "platform/text/ascii.hpp"

namespace tidewell::platform::httpclient {
namespace {


std::once_flag globalInitOnce;


}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (platform::text::EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

std::string CanonicalHeaderName(std::string_view name) {
  for (unsigned char c : name) {
    // Only token characters are rewritten; anything else is left as given.
    if (!(std::isalnum(c) ||
          std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos)) {
      return std::string(name);
    }
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? platform::text::ToUpper(c) : platform::text::ToLower(c);
    upper = c == '-';
  }
  return out;
}


ClientOptions ClientOptions::FromEnvironment() {
  ClientOptions options;
  options.proxy = ProxySettings::FromEnvironment();
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) options.caFile = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) options.caDir = d;
  return options;
}

namespace {


constexpr std::size_t kSpareTransfers = 256;    // finished transfers kept per thread for reuse
constexpr long kReceiveBufferBytes = 1024;      // replies are small; 16 KiB per handle adds up
constexpr long kUploadBufferBytes = 16 * 1024;  // the smallest libcurl takes
constexpr int kTrackedOrigins = 32;             // origins whose idle connections are counted
constexpr long kNoCacheLimit = 1'000'000;


// How a transfer's method was last set on its handle.
enum class Verb { unset, get, head, post, custom };

struct Shard;

// One transfer with its easy handle; reused for later transfers of the same thread, so
// that options, header lists and buffers are set up once.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* proxyHeaderList = nullptr;  // for a CONNECT to a proxy
  Headers listedHeaders;  // what headerList was built from
  std::string urlSet, proxySet;
  bool proxySetOnce = false;
  long freshSet = 0;   // CURLOPT_FRESH_CONNECT as last set
  bool unsharedSet = false;  // CURLOPT_SHARE unset (no cookie store) for a foreign hop
  long forbidSet = 0;  // CURLOPT_FORBID_REUSE as last set
  long timeoutSet = -1, connectTimeoutSet = -1;  // CURLOPT_(CONNECT)TIMEOUT_MS as last set
  Verb verbSet = Verb::unset;
  std::string customSet;  // CURLOPT_CUSTOMREQUEST as last set, when verbSet is custom
  std::size_t activeAt = 0;  // index in the shard's list of running transfers

  Job job;
  int origin = -1;
  HttpResponse response;
  std::size_t maxBody = 0;
  bool tooLarge = false;
  std::atomic<bool>* cookiesSeen = nullptr;
  std::size_t bodyRead = 0;  // how much of the body libcurl has taken
  std::size_t headBytes = 0;  // of the reply's heads, interim ones and trailers included
  bool headTooLarge = false;
  bool lengthsDiffer = false;  // two Content-Length fields that disagree
  bool resendable = false;   // the method may be sent twice
  char errorBuffer[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
    if (proxyHeaderList) curl_slist_free_all(proxyHeaderList);
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t n = size * count;
    if (t->response.body.size() + n > t->maxBody) {
      t->tooLarge = true;
      return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    t->response.body.append(data, n);
    return n;
  }

  static size_t onRead(char* to, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::string& body = t->job.request.body;
    const size_t n = std::min(size * count, body.size() - t->bodyRead);
    std::memcpy(to, body.data() + t->bodyRead, n);
    t->bodyRead += n;
    return n;
  }

  // libcurl starts the body again to resend a request on a new connection after a kept-alive
  // one gave no reply. A server may have acted on a POST all the same, so a body that went
  // out is started again only for methods that may be repeated.
  static int onSeek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    if (origin != SEEK_SET || offset != 0 || (t->bodyRead > 0 && !t->resendable)) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    t->bodyRead = 0;
    return CURL_SEEKFUNC_OK;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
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
};

// A kept-alive connection's place among the idle connections of its thread, oldest first:
// libcurl's (Socket) and our own (NativeConnection) share one list, one limit and one timer.
struct IdleEntry {
  explicit IdleEntry(bool isNative) : native(isNative) {}
  bool native;
  int origin = -1;
  bool idle = false;
  Clock::time_point idleSince;
  IdleEntry* idlePrev = nullptr;
  IdleEntry* idleNext = nullptr;
};

// One socket libcurl uses, watched through the thread's Asio reactor.
struct Socket : IdleEntry {
  explicit Socket(boost::asio::io_context& io) : IdleEntry(false), descriptor(io) {}
  boost::asio::posix::stream_descriptor descriptor;
  curl_socket_t fd = CURL_SOCKET_BAD;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits libcurl asked for
  bool reading = false, writing = false;
  bool owned = false;   // opened by us for a connection (else e.g. the resolver's)
  bool closed = false;  // libcurl closed it; late completions find nothing to do
  bool dead = false;    // shut down by us; libcurl drops it when it next looks
  bool idleWatched = false;  // a wait for bytes while it is idle is pending
  bool heldUnread = false;   // shut down for holding bytes nobody asked for
  CURL* easy = nullptr;  // the transfer using the socket, while one does
};

// A plain HTTP/1.1 connection the client speaks itself, kept alive between hops.
struct NativeConnection : IdleEntry {
  NativeConnection(boost::asio::io_context& io, int originIndex, int& openCount)
      : IdleEntry(true), socket(io), open(openCount) {
    origin = originIndex;
    ++open;
  }
  ~NativeConnection() { --open; }
  NativeConnection(const NativeConnection&) = delete;
  NativeConnection& operator=(const NativeConnection&) = delete;

  // The TCP socket, under the TLS layer once there is one.
  boost::asio::ip::tcp::socket& tcp() { return tls ? tls->next_layer() : socket; }

  boost::asio::ip::tcp::socket socket;  // moved into `tls` for an https origin
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls;
  boost::beast::flat_buffer buffer{kMaxReplyBufferBytes};
  int& open;  // the thread's count of open connections to the origin
};

// A hop running on a connection of our own; lives in its coroutine's frame and is listed
// by its thread, whose timer ends it when its time is up and whose shutdown fails it.
struct NativeHop {
  Job job;
  Clock::time_point due;  // the current phase's limit (connecting, or the whole exchange)
  NativeConnection* conn = nullptr;
  boost::asio::ip::tcp::resolver* resolving = nullptr;
  bool timedOut = false;
  bool ended = false;  // failed by the client's shutdown; nothing more to report
  NativeHop* prev = nullptr;
  NativeHop* next = nullptr;
};

// Addresses of a host name, kept for a minute as libcurl's resolver cache does.
struct ResolvedHost {
  boost::asio::ip::tcp::resolver::results_type addresses;
  Clock::time_point until;
};
constexpr auto kResolvedHostLife = std::chrono::seconds(60);
constexpr std::size_t kMaxResolvedHosts = 64;
using ReplyParser = boost::beast::http::response_parser<boost::beast::http::string_body>;


// What every thread's part of the client shares: the settings, the cookie store, the
// origins counted for hand-off and the number of idle connections.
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
  // Trust roots and protocol floor of TLS on our own connections, as libcurl's: the
  // configured file and directory, else the system's; TLS 1.2 or later; peers verified.
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
  std::mutex cookieWriterMutex;
  CURL* cookieWriter = nullptr;  // guarded by cookieWriterMutex; puts lines into the store
  std::mutex cookieBoundsMutex;
  CookieBounds cookieBounds;  // guarded by cookieBoundsMutex

  std::mutex originMutex;
  std::vector<std::string> origins;  // guarded by originMutex
  std::mutex sharedUrlsMutex;
  UrlBook sharedUrls;  // guarded by sharedUrlsMutex

  explicit Common(ClientOptions o) : options(std::move(o)) {
    std::call_once(globalInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share = curl_share_init();
    TrustOnOwnConnections(tls, options);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data, curl_lock_access, void* self) {
          static_cast<Common*>(self)->shareMutex.lock();
        });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data, void* self) {
          static_cast<Common*>(self)->shareMutex.unlock();
        });
  }
  ~Common() {
    if (cookieWriter) curl_easy_cleanup(cookieWriter);
    curl_share_cleanup(share);
  }

  // Stores a cookie that a reply on one of our own connections set, as libcurl would have.
  void storeCookie(const std::string& netscapeLine) {
    std::lock_guard lock(cookieWriterMutex);
    if (!cookieWriter) {
      cookieWriter = curl_easy_init();
      if (!cookieWriter) return;
      curl_easy_setopt(cookieWriter, CURLOPT_SHARE, share);
      curl_easy_setopt(cookieWriter, CURLOPT_COOKIEFILE, "");
    }
    curl_easy_setopt(cookieWriter, CURLOPT_COOKIELIST, netscapeLine.c_str());
  }

  // After a reply that set cookies: stores them when it came on our own connections
  // (`store`; libcurl's transfers have stored theirs), then drops from the store what its
  // bounds no longer hold. `host` and `path` are the request's, as the cookies' defaults.
  void admitCookies(const Headers& headers, std::string_view host, std::string_view path,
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
      if (store) storeCookie(*line);
      for (const auto& gone : drop) storeCookie(gone);
    }
  }

  // Proxy and origin of a URL. The origin is scheme, host, port and proxy: connections
  // to one origin are interchangeable.
  UrlInfo describeUrl(const std::string& url) {
    UrlInfo info;
    auto parts = SplitUrl(url);
    if (!parts) return info;
    info.proxy = ProxyFor(options.proxy, *parts);
    if (parts->host.empty()) return info;
    if (options.nativeHttp && (parts->scheme == "http" || parts->scheme == "https") &&
        info.proxy.empty()) {
      DescribeNativeHop(url, *parts, info);
      info.tls = parts->scheme == "https";
    }
    const std::string key =
        parts->scheme + "://" + parts->host + ":" + parts->port + " " + info.proxy;
    std::lock_guard lock(originMutex);
    auto it = std::ranges::find(origins, key);
    if (it != origins.end()) {
      info.origin = static_cast<int>(it - origins.begin());
    } else if (origins.size() < kTrackedOrigins) {
      origins.push_back(key);
      info.origin = static_cast<int>(origins.size() - 1);
    }
    return info;
  }

  // For callers outside the pool, which have no book of their own.
  UrlInfo lookUpShared(const std::string& url) {
    std::lock_guard lock(sharedUrlsMutex);
    return *sharedUrls.Find(url, [this](const std::string& u) { return describeUrl(u); });
  }
};

// The transfers of one pool thread: a multi handle driven by that thread's io_context.
// libcurl's sockets are watched by the context's reactor and its timer is an Asio timer,
// so a send started on the thread runs there from start to end. Only the idle counters
// are read by other threads (to hand a send to a thread that holds an idle connection).
struct Shard : std::enable_shared_from_this<Shard> {
  Common& common;
  boost::asio::io_context& io;
  CURLM* multi = nullptr;
  boost::asio::steady_timer timer;
  boost::asio::steady_timer idleTimer;
  bool stopped = false;
  bool runNowPosted = false;
  std::optional<Clock::time_point> curlDue;  // when libcurl last asked to run; none: never
  bool timerArmed = false;
  Clock::time_point timerDue;
  bool starting = false;     // inside curl_multi_add_handle
  bool startWanted = false;  // libcurl asked to run at once while starting

  std::array<std::atomic<int>, kTrackedOrigins> idleByOrigin{};  // read by other threads
  std::array<int, kTrackedOrigins> openByOrigin{};
  // libcurl connections shut down for holding unread bytes that libcurl has not dropped yet:
  // it does not look at a connection before reusing it, and would read those bytes as a
  // reply, so while there are any, a transfer gets a new connection.
  std::array<int, kTrackedOrigins> unreadByOrigin{};
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  IdleEntry* idleHead = nullptr;  // oldest idle connection
  IdleEntry* idleTail = nullptr;
  bool idleTimerArmed = false;

  std::vector<Transfer*> active;
  std::vector<std::unique_ptr<Transfer>> spare;
  UrlBook urls;

  NativeHop* nativeHops = nullptr;  // running hops on our own connections
  boost::asio::steady_timer nativeTimer;
  bool nativeTimerArmed = false;
  Clock::time_point nativeTimerDue;
  std::unordered_map<std::string, ResolvedHost> resolved;

  Shard(Common& c, boost::asio::io_context& context)
      : common(c),
        io(context),
        timer(context),
        idleTimer(context),
        nativeTimer(context) {
    multi = curl_multi_init();
    // libcurl's own cache limit follows the number of running transfers and would close
    // connections as soon as fewer transfers run; the idle limit is kept here instead.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kNoCacheLimit);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Shard::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Shard::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  // On the shard's thread: fails what is running, closes every connection.
  void shutdown() {
    stopped = true;
    for (IdleEntry* e = idleHead; e;) {
      IdleEntry* next = e->idleNext;
      if (e->native) close(*e);
      e = next;
    }
    for (Transfer* t : active) {
      curl_multi_remove_handle(multi, t->easy);
      t->job.done(Fail(FailureText(Failure::stopped)));
      delete t;
    }
    active.clear();
    spare.clear();
    curl_multi_cleanup(multi);  // closes the cached connections through onCloseSocket
    multi = nullptr;
    timer.cancel();
    idleTimer.cancel();
    for (auto& [fd, sock] : sockets) {
      sock->closed = true;
      boost::system::error_code ignored;
      sock->descriptor.cancel(ignored);
      (void)sock->descriptor.release();
    }
    sockets.clear();
    for (NativeHop* hop = nativeHops; hop; hop = hop->next) {
      hop->ended = true;
      hop->job.done(Fail(FailureText(Failure::stopped)));
      boost::system::error_code ignored;
      if (hop->conn) hop->conn->tcp().close(ignored);
      if (hop->resolving) hop->resolving->cancel();
    }
    nativeTimer.cancel();
    idleHead = idleTail = nullptr;
  }

  // --- sockets ---

  static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* shard = static_cast<Shard*>(self);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (auto stale = shard->sockets.find(fd); stale != shard->sockets.end()) {
      shard->forget(stale);  // a socket libcurl closed without telling us
    }
    auto sock = std::make_shared<Socket>(shard->io);
    sock->fd = fd;
    sock->owned = true;
    boost::system::error_code ec;
    sock->descriptor.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    shard->sockets.emplace(fd, std::move(sock));
    return fd;
  }

  static int onCloseSocket(void* self, curl_socket_t fd) {
    auto* shard = static_cast<Shard*>(self);
    if (auto it = shard->sockets.find(fd); it != shard->sockets.end()) shard->forget(it);
    return ::close(fd);
  }

  // Stops watching a socket and drops our record of it; never closes it.
  void forget(std::unordered_map<curl_socket_t, std::shared_ptr<Socket>>::iterator it) {
    Socket& sock = *it->second;
    sock.closed = true;
    if (sock.idle) unmarkIdle(sock);
    if (sock.owned && !sock.dead && sock.origin >= 0) --openByOrigin[sock.origin];
    if (sock.heldUnread && sock.origin >= 0) --unreadByOrigin[sock.origin];
    boost::system::error_code ignored;
    sock.descriptor.cancel(ignored);
    (void)sock.descriptor.release();
    sockets.erase(it);
  }

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void*) {
    static_cast<Shard*>(self)->watch(easy, fd, what);
    return 0;
  }

  void watch(CURL* easy, curl_socket_t fd, int what) {
    auto it = sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == sockets.end()) return;
      Socket& sock = *it->second;
      sock.wanted = 0;
      sock.easy = nullptr;
      // A connection its transfer was told not to keep (keepOrClose) is closed by libcurl
      // right after; counted as idle, it would push a kept one out of the pool.
      Transfer* t = nullptr;
      if (easy) curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      const bool closing = t && t->forbidSet;
      if (!sock.owned) {
        forget(it);
      } else if (!stopped && !sock.dead && !closing) {
        markIdle(sock);  // no transfer uses the connection now: it waits in libcurl's cache
        watchIdle(it->second);
      }
      return;
    }
    if (it == sockets.end()) {
      auto sock = std::make_shared<Socket>(io);
      sock->fd = fd;
      boost::system::error_code ec;
      sock->descriptor.assign(fd, ec);
      if (ec) return;
      it = sockets.emplace(fd, std::move(sock)).first;
    }
    Socket& sock = *it->second;
    if (sock.idle) unmarkIdle(sock);
    if (sock.owned && sock.origin < 0) {
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      if (t && t->origin >= 0) {
        sock.origin = t->origin;
        ++openByOrigin[sock.origin];
      }
    }
    sock.wanted = what;
    sock.easy = easy;
    if (!stopped) arm(it->second);
  }

  void arm(const std::shared_ptr<Socket>& sock) {
    armFor(sock, CURL_POLL_IN, &Socket::reading, boost::asio::posix::descriptor_base::wait_read);
    armFor(sock, CURL_POLL_OUT, &Socket::writing, boost::asio::posix::descriptor_base::wait_write);
  }

  // Waits for the socket to become ready in one direction, once, if libcurl wants that.
  void armFor(const std::shared_ptr<Socket>& sock, int direction, bool Socket::*pending,
              boost::asio::posix::descriptor_base::wait_type type) {
    if (!(sock->wanted & direction) || (*sock).*pending) return;
    (*sock).*pending = true;
    sock->descriptor.async_wait(
        type, [self = shared_from_this(), sock, direction, pending](boost::system::error_code ec) {
          (*sock).*pending = false;
          self->onReady(sock, direction, ec);
        });
  }

  void onReady(const std::shared_ptr<Socket>& sock, int direction, boost::system::error_code ec) {
    if (stopped || sock->closed || !(sock->wanted & direction) ||
        ec == boost::asio::error::operation_aborted) {
      return;
    }
    const int flags =
        ec ? CURL_CSELECT_ERR : (direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    if (sock->owned && sock->easy) keepOrClose(sock->easy);
    int running = 0;
    curl_multi_socket_action(multi, sock->fd, flags, &running);
    if (!sock->closed) arm(sock);  // still wanted and nothing changed: wait again
    collect();
  }

  // --- idle connections ---

  // Bytes on an idle connection answer no request of ours: a reply nobody asked for, which
  // libcurl would hand to the next transfer on it as that transfer's reply, or the server's
  // close. Such a connection is closed at once and never used again.
  void watchIdle(const std::shared_ptr<Socket>& sock) {
    if (sock->idleWatched) return;
    sock->idleWatched = true;
    sock->descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                [self = shared_from_this(), sock](boost::system::error_code ec) {
                                  sock->idleWatched = false;
                                  if (ec || self->stopped || sock->closed || sock->dead) return;
                                  if (sock->idle) {
                                    self->closeHoldingUnread(*sock);
                                  } else if (!sock->easy) {
                                    self->watchIdle(sock);
                                  }
                                });
  }

  // Closes the idle libcurl connections to an origin that hold unread bytes which the
  // reactor has not reported yet, before a transfer could be given one of them.
  void dropUnreadIdle(int origin) {
    if (origin < 0 || idleByOrigin[origin].load(std::memory_order_relaxed) == 0) return;
    for (IdleEntry* e = idleHead; e;) {
      IdleEntry* next = e->idleNext;
      if (!e->native && e->origin == origin && hasUnreadBytes(static_cast<Socket&>(*e).fd)) {
        closeHoldingUnread(static_cast<Socket&>(*e));
      }
      e = next;
    }
  }

  void closeHoldingUnread(Socket& sock) {
    close(sock);
    sock.heldUnread = true;
    if (sock.origin >= 0) ++unreadByOrigin[sock.origin];
  }

  // Whether a byte (or the peer's close) waits to be read on the socket.
  static bool hasUnreadBytes(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  // A connection whose transfer ends while as many connections as allowed are idle, and
  // this thread already keeps idle ones to the same origin, is closed by libcurl at that
  // end rather than kept and then shut down here: it leaves libcurl's cache at once, which
  // every later transfer's removal walks through. Without idle ones of the same origin
  // here the oldest idle connection goes instead (markIdle), so that a pool full of
  // connections nobody reuses still makes room.
  void keepOrClose(CURL* easy) {
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
    if (!t) return;
    const long forbid =
        t->origin >= 0 && idleByOrigin[t->origin].load(std::memory_order_relaxed) > 0 &&
        common.idleConnections.load(std::memory_order_relaxed) >=
            common.options.maxIdleConnections;
    if (t->forbidSet != forbid) {
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, forbid);
      t->forbidSet = forbid;
    }
  }

  void markIdle(IdleEntry& sock) {
    sock.idle = true;
    sock.idleSince = Clock::now();
    sock.idlePrev = idleTail;
    sock.idleNext = nullptr;
    (idleTail ? idleTail->idleNext : idleHead) = &sock;
    idleTail = &sock;
    if (sock.origin >= 0) idleByOrigin[sock.origin].fetch_add(1, std::memory_order_relaxed);
    if (common.idleConnections.fetch_add(1, std::memory_order_relaxed) + 1 >
        common.options.maxIdleConnections) {
      close(*idleHead);  // over the limit for all threads: the oldest of ours goes
    }
    if (!idleTimerArmed && idleHead) armIdleTimer();
  }

  void unmarkIdle(IdleEntry& sock) {
    sock.idle = false;
    (sock.idlePrev ? sock.idlePrev->idleNext : idleHead) = sock.idleNext;
    (sock.idleNext ? sock.idleNext->idlePrev : idleTail) = sock.idlePrev;
    sock.idlePrev = sock.idleNext = nullptr;
    if (sock.origin >= 0) idleByOrigin[sock.origin].fetch_sub(1, std::memory_order_relaxed);
    common.idleConnections.fetch_sub(1, std::memory_order_relaxed);
  }

  // Ends an idle connection. One of libcurl's keeps its descriptor until libcurl next checks
  // its cache, finds the connection closed and drops it; the peer sees it closed at once.
  void close(IdleEntry& entry) {
    unmarkIdle(entry);
    if (entry.native) {
      delete static_cast<NativeConnection*>(&entry);
      return;
    }
    auto& sock = static_cast<Socket&>(entry);
    sock.dead = true;
    if (sock.origin >= 0) --openByOrigin[sock.origin];
    ::shutdown(sock.fd, SHUT_RDWR);
  }

  void armIdleTimer() {
    idleTimerArmed = true;
    idleTimer.expires_at(idleHead->idleSince + common.options.idleTimeout);
    idleTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->idleTimerArmed = false;
      if (ec || self->stopped) return;
      const auto now = Clock::now();
      while (self->idleHead &&
             self->idleHead->idleSince + self->common.options.idleTimeout <= now) {
        self->close(*self->idleHead);
      }
      if (self->idleHead) self->armIdleTimer();
    });
  }

  // --- libcurl's timer ---

  static int onTimer(CURLM*, long timeoutMs, void* self) {
    static_cast<Shard*>(self)->setTimer(timeoutMs);
    return 0;
  }

  // libcurl moves its timer on nearly every step of every transfer, mostly later. The Asio
  // timer is moved only when libcurl wants to run earlier than it is set for; when it fires
  // before libcurl's time, it is set again for that time.
  void setTimer(long timeoutMs) {
    if (stopped) return;
    if (timeoutMs < 0) {
      curlDue.reset();
      return;
    }
    if (timeoutMs == 0) {
      curlDue.reset();
      if (starting) {
        startWanted = true;  // start() runs libcurl right after adding the handle
      } else if (!runNowPosted) {
        runNowPosted = true;
        boost::asio::post(io, [self = shared_from_this()] {
          self->runNowPosted = false;
          if (!self->stopped) self->runTimeouts();
        });
      }
      return;
    }
    curlDue = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!timerArmed || *curlDue < timerDue) armTimer(*curlDue);
  }

  void armTimer(Clock::time_point due) {
    timerArmed = true;
    timerDue = due;
    timer.expires_at(due);  // a wait already set completes as aborted
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->stopped) return;
      self->timerArmed = false;
      if (!self->curlDue) return;
      if (*self->curlDue > Clock::now()) {
        self->armTimer(*self->curlDue);
        return;
      }
      self->curlDue.reset();
      self->runTimeouts();
    });
  }

  void runTimeouts() {
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    collect();
  }

  // --- transfers ---

  const UrlInfo& urlInfo(const std::string& url) { return *urlInfoShared(url); }

  const std::shared_ptr<const UrlInfo>& urlInfoShared(const std::string& url) {
    return urls.Find(url, [this](const std::string& u) { return common.describeUrl(u); });
  }

  std::unique_ptr<Transfer> takeTransfer() {
    if (!spare.empty()) {
      auto t = std::move(spare.back());
      spare.pop_back();
      return t;
    }
    auto t = std::make_unique<Transfer>();
    CURL* e = t->easy = curl_easy_init();
    if (!e) return nullptr;
    const ClientOptions& o = common.options;
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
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
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Shard::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Shard::onCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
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

  void recycle(std::unique_ptr<Transfer> t) {
    if (spare.size() >= kSpareTransfers) return;
    t->job = Job{};
    spare.push_back(std::move(t));
  }

  // Sets the options of the transfer's current request (first hop or a redirect); those
  // that did not change since the handle's last transfer are left as they are. `known` is
  // the URL's entry when the caller has just looked it up; `now` the time, when just read.
  void prepare(Transfer& t, const UrlInfo* known, Clock::time_point now) {
    CURL* e = t.easy;
    const UrlInfo& info = known ? *known : urlInfo(t.job.request.url);
    t.origin = info.origin;
    // With no idle connection to the origin on this thread, libcurl's search of its cache
    // cannot find one; it is skipped, as its cost grows with every connection in use.
    const long fresh =
        info.origin >= 0 && (idleByOrigin[info.origin].load(std::memory_order_relaxed) == 0 ||
                             unreadByOrigin[info.origin] > 0);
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
      for (const auto& [name, value] : t.job.request.headers) {
        const std::string canonical = CanonicalHeaderName(name);
        hasContentType = hasContentType || canonical == "Content-Type";
        // "Name;" is curl's way of sending a header with an empty value.
        const std::string line = value.empty() ? canonical + ";" : canonical + ": " + value;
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

  // Starts one send on this thread; the caller runs collect() afterwards. A caller on this
  // thread that submitted the job just now passes the URL's entry it looked up (`known`),
  // and the job's submission time stands for the current time.
  void start(Job job, const UrlInfo* known = nullptr) {
    std::unique_ptr<Transfer> t = takeTransfer();
    if (!t) {
      FailJob(job, Failure::noTransfer, Outcome::notDelivered);
      return;
    }
    const Clock::time_point now = known ? job.submitted : Clock::now();
    t->job = std::move(job);
    t->maxBody = RawBodyLimit(common.options.maxBodyBytes);
    dropUnreadIdle(known ? known->origin : urlInfo(t->job.request.url).origin);
    prepare(*t, known, now);
    starting = true;
    const CURLMcode added = curl_multi_add_handle(multi, t->easy);
    starting = false;
    if (added != CURLM_OK) {
      startWanted = false;
      FailJob(t->job, Failure::notStarted, Outcome::notDelivered);
      return;
    }
    t->activeAt = active.size();
    active.push_back(t.release());
    if (startWanted) {
      startWanted = false;
      int running = 0;
      // Resolving, connecting or writing on a kept-alive connection begins right away.
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }

  // Whether a failed transfer shows that its request never reached the server whole: none
  // of it went out (no connection, TLS refused), or libcurl had not taken the whole body.
  static bool notDeliveredByLibcurl(Transfer& t) {
    long requestBytes = 0;
    curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &requestBytes);
    return requestBytes == 0 || t.bodyRead < t.job.request.body.size();
  }

  std::unique_ptr<Transfer> detach(Transfer* t) {
    curl_multi_remove_handle(multi, t->easy);
    Transfer* last = active.back();
    active[t->activeAt] = last;
    last->activeAt = t->activeAt;
    active.pop_back();
    return std::unique_ptr<Transfer>(t);
  }

  void finish(Transfer* raw, CURLcode code) {
    std::unique_ptr<Transfer> t = detach(raw);
    if (code != CURLE_OK) {
      // A failed transfer's handle goes with it rather than back to the spares.
      if (t->tooLarge) {
        FailJob(t->job, Failure::bodyTooLarge);
      } else if (t->headTooLarge) {
        FailJob(t->job, Failure::headTooLarge);
      } else if (t->lengthsDiffer) {
        FailJob(t->job, Failure::multipleLengths);
      } else if (code == CURLE_SEND_FAIL_REWIND) {
        FailJob(t->job, Failure::emptyReply);  // and it was not sent again
      } else if (long status = 0;
                 (code == CURLE_PARTIAL_FILE || code == CURLE_BAD_CONTENT_ENCODING) &&
                 curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                 status > 0) {
        // A reply came, its body did not: the caller judges the reply by what it has.
        HttpResponse response = std::move(t->response);
        response.status = status;
        response.bodyError = t->errorBuffer[0] ? t->errorBuffer : curl_easy_strerror(code);
        response.url = t->job.request.url;
        t->job.done(std::move(response));
      } else {
        FailJob(t->job, t->errorBuffer[0] ? t->errorBuffer : curl_easy_strerror(code),
                notDeliveredByLibcurl(*t) ? Outcome::notDelivered : Outcome::unknown);
      }
      return;
    }
    if (t->bodyRead < t->job.request.body.size()) {
      // A reply before the request was written whole answers something else: no request of
      // this transfer's, and not one the server can have acted on.
      FailJob(t->job, Failure::replyBeforeRequest, Outcome::notDelivered);
      return;
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
    HttpResponse response = std::move(t->response);
    response.status = status;
    Job job = std::move(t->job);
    const std::string redirect = location ? location : "";  // lives in the handle
    recycle(std::move(t));
    if (!job.foreignOrigin) boundLibcurlCookies(job.request.url, response.headers);
    if (!DecodeForJob(job, response, common.options.maxBodyBytes)) return;
    complete(std::move(job), std::move(response), redirect);
  }

  // Keeps the store within its bounds after a libcurl transfer, whose reply may have set
  // cookies there.
  void boundLibcurlCookies(const std::string& url, const Headers& headers) {
    const bool setsCookies = std::ranges::any_of(headers, [](const auto& h) {
      return platform::text::EqualsIgnoreCase(h.first, "Set-Cookie");
    });
    if (!setsCookies) return;
    const auto parts = SplitUrl(url);
    if (!parts) return;
    common.admitCookies(headers, parts->host, UrlPath(url), parts->scheme == "https", false);
  }

  // A hop's reply: the send's result, or its next hop.
  void complete(Job job, HttpResponse response, std::string_view location) {
    switch (RedirectJob(job, response.status, location)) {
      case Redirect::follow:
        route(std::move(job), nullptr);
        return;
      case Redirect::tooMany:
        FailJob(job, Failure::tooManyRedirects);
        return;
      case Redirect::badScheme:
        FailJob(job, FailureText(Failure::redirectScheme, RedactedUrl(location)));
        return;
      case Redirect::none:
        response.url = job.request.url;
        job.done(std::move(response));
        return;
    }
  }

  // Starts a hop on this thread, on a connection of our own where the URL allows it.
  // `known` is the URL's entry in this thread's book when the caller has just looked it up.
  void route(Job job, const std::shared_ptr<const UrlInfo>* known) {
    const std::shared_ptr<const UrlInfo>& entry = known ? *known : urlInfoShared(job.request.url);
    if (entry->native && entry->origin >= 0 &&
        !common.cookiesSeen.load(std::memory_order_relaxed) &&
        nativeHeadersOnly(job.request.headers)) {
      boost::asio::co_spawn(io, runNative(shared_from_this(), std::move(job), entry),
                            boost::asio::detached);
      return;
    }
    start(std::move(job), known ? entry.get() : nullptr);
  }

  // --- hops on our own connections ---

  // Headers that libcurl writes or interprets itself leave the hop to libcurl.
  static bool nativeHeadersOnly(const Headers& headers) {
    static constexpr std::string_view kLibcurlOwned[] = {
        "Host", "User-Agent", "Accept-Encoding", "Content-Length", "Transfer-Encoding",
        "Connection", "Cookie", "Expect", "Accept", "Te", "Upgrade", "Proxy-Connection"};
    for (const auto& [name, value] : headers) {
      for (std::string_view owned : kLibcurlOwned) {
        if (platform::text::EqualsIgnoreCase(name, owned)) return false;
      }
    }
    return true;
  }

  // The request as libcurl writes it: request line, Host, User-Agent, Accept-Encoding, the
  // caller's headers in order (an empty value as "Name:"), Content-Length when a body goes.
  void writeRequest(const HttpRequest& request, const UrlInfo& info, std::string& out) const {
    const std::string method = platform::text::ToUpper(request.method);
    const bool withBody = method != "GET" && method != "HEAD";
    out.clear();
    out.reserve(192 + info.target.size() + request.body.size());
    out += method;
    out += ' ';
    out += info.target;
    out += " HTTP/1.1\r\nHost: ";
    out += info.hostField;
    out += "\r\nUser-Agent: ";
    out += common.options.userAgent;
    out += "\r\nAccept-Encoding: gzip\r\n";
    for (const auto& [name, value] : request.headers) {
      out += CanonicalHeaderName(name);
      out += value.empty() ? ":" : ": ";
      out += value;
      out += "\r\n";
    }
    if (withBody) {
      out += "Content-Length: ";
      out += std::to_string(request.body.size());
      out += "\r\n\r\n";
      out += request.body;
    } else {
      out += "\r\n";
    }
  }

  void listHop(NativeHop& hop) {
    hop.next = nativeHops;
    if (nativeHops) nativeHops->prev = &hop;
    nativeHops = &hop;
  }

  void unlistHop(NativeHop& hop) {
    (hop.prev ? hop.prev->next : nativeHops) = hop.next;
    if (hop.next) hop.next->prev = hop.prev;
    hop.prev = hop.next = nullptr;
  }

  // Sets the hop's current limit; the thread's one timer is moved only when it is earlier.
  void limitHop(NativeHop& hop, Clock::time_point due) {
    hop.due = due;
    if (!nativeTimerArmed || due < nativeTimerDue) armNativeTimer(due);
  }

  void armNativeTimer(Clock::time_point due) {
    nativeTimerArmed = true;
    nativeTimerDue = due;
    nativeTimer.expires_at(due);
    nativeTimer.async_wait([self = shared_from_this(), due](boost::system::error_code ec) {
      if (ec || self->stopped || !self->nativeTimerArmed || self->nativeTimerDue != due) return;
      self->nativeTimerArmed = false;
      self->expireHops();
    });
  }

  // Ends the hops whose time is up: their connection is closed under them, which makes the
  // waiting operation complete; the rest set the timer again.
  void expireHops() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (NativeHop* hop = nativeHops; hop; hop = hop->next) {
      if (hop->timedOut) continue;
      if (hop->due <= now) {
        hop->timedOut = true;
        boost::system::error_code ignored;
        if (hop->conn) hop->conn->tcp().close(ignored);
        if (hop->resolving) hop->resolving->cancel();
      } else if (!next || hop->due < *next) {
        next = hop->due;
      }
    }
    if (next) armNativeTimer(*next);
  }

  // Whether a kept-alive connection can carry a request: not closed by the server, and
  // nothing unasked for waiting on it (such as a timeout reply sent before closing).
  static bool stillOpen(NativeConnection& conn) {
    return !hasUnreadBytes(conn.tcp().native_handle());
  }

  // The newest idle connection of ours to the origin, taken out of the idle list.
  std::unique_ptr<NativeConnection> takeIdleNative(int origin) {
    for (IdleEntry* e = idleTail; e; e = e->idlePrev) {
      if (e->native && e->origin == origin) {
        unmarkIdle(*e);
        return std::unique_ptr<NativeConnection>(static_cast<NativeConnection*>(e));
      }
    }
    return nullptr;
  }

  // After a complete exchange: kept for the next hop unless the idle pool is full and this
  // thread already keeps one to the same origin (then it closes, as libcurl's do).
  void keepNative(std::unique_ptr<NativeConnection> conn) {
    if (stopped) return;
    const int origin = conn->origin;
    if (idleByOrigin[origin].load(std::memory_order_relaxed) > 0 &&
        common.idleConnections.load(std::memory_order_relaxed) >=
            common.options.maxIdleConnections) {
      return;
    }
    markIdle(*conn.release());
  }

  static std::string millisecondsSince(Clock::time_point start) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }

  // Opens a connection to the URL's host: its addresses (resolved, or kept from a recent
  // resolution), then each in turn until one connects. Returns the error text on failure.
  boost::asio::awaitable<std::string> connectNative(NativeHop& hop, const UrlInfo& info,
                                                    NativeConnection& conn) {
    using boost::asio::ip::tcp;
    boost::system::error_code ec;
    const auto started = Clock::now();
    limitHop(hop, std::min(hop.job.deadline, started + common.options.connectTimeout));
    tcp::resolver::results_type addresses;
    const auto ip = boost::asio::ip::make_address(info.connectHost, ec);
    const auto port = static_cast<unsigned short>(std::stoul(info.port));
    if (!ec) {
      addresses = tcp::resolver::results_type::create(tcp::endpoint(ip, port), info.connectHost,
                                                      info.port);
    } else {
      const std::string key = info.connectHost + ":" + info.port;
      if (auto it = resolved.find(key); it != resolved.end() && it->second.until > started) {
        addresses = it->second.addresses;
      } else {
        tcp::resolver resolver(io);
        hop.resolving = &resolver;
        addresses = co_await resolver.async_resolve(info.connectHost, info.port,
                                                    boost::asio::redirect_error(
                                                        boost::asio::use_awaitable, ec));
        hop.resolving = nullptr;
        if (hop.ended) co_return std::string();
        if (hop.timedOut) co_return FailureText(Failure::resolveTimedOut, millisecondsSince(started));
        if (ec || addresses.empty()) co_return FailureText(Failure::unresolved, info.connectHost);
        if (resolved.size() >= kMaxResolvedHosts) resolved.clear();
        resolved[key] = ResolvedHost{addresses, started + kResolvedHostLife};
      }
    }
    std::string lastError = "no address";
    for (const auto& entry : addresses) {
      if (hop.timedOut) break;
      conn.socket.close(ec);
      conn.socket.open(entry.endpoint().protocol(), ec);
      if (ec) {
        lastError = ec.message();
        continue;
      }
      hop.conn = &conn;
      co_await conn.socket.async_connect(entry.endpoint(), boost::asio::redirect_error(
                                                               boost::asio::use_awaitable, ec));
      hop.conn = nullptr;
      if (hop.ended) co_return std::string();
      if (!ec) break;
      lastError = ec.message();
    }
    if (hop.timedOut) co_return FailureText(Failure::connectTimedOut, millisecondsSince(started));
    if (ec || !conn.socket.is_open()) {
      co_return FailureText(Failure::connectFailed, info.connectHost + " port " + info.port +
                                                        " after " + millisecondsSince(started) +
                                                        " ms: " + lastError);
    }
    conn.socket.set_option(tcp::no_delay(true), ec);
    conn.socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
    const int keepSeconds = 30;
    ::setsockopt(conn.socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &keepSeconds,
                 sizeof keepSeconds);
    ::setsockopt(conn.socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &keepSeconds,
                 sizeof keepSeconds);
    if (info.tls) {
      // The handshake belongs to connecting: the connect limit covers it, as with libcurl.
      conn.tls.emplace(std::move(conn.socket), common.tls);
      NameTheServer(*conn.tls, info.connectHost);
      hop.conn = &conn;
      co_await conn.tls->async_handshake(
          boost::asio::ssl::stream_base::client,
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      hop.conn = nullptr;
      if (hop.ended) co_return std::string();
      if (hop.timedOut) co_return FailureText(Failure::connectTimedOut, millisecondsSince(started));
      if (ec) {
        const long verify = SSL_get_verify_result(conn.tls->native_handle());
        if (verify != X509_V_OK) {
          co_return FailureText(Failure::certificate, X509_verify_cert_error_string(verify));
        }
        co_return FailureText(Failure::tlsFailed, ec.message());
      }
    }
    limitHop(hop, hop.job.deadline);
    co_return std::string();
  }

  // One hop on a connection of our own: a kept-alive one when this thread has one to the
  // origin, else a new one. A kept-alive connection that the server closed before answering
  // anything is replaced by a new one and the request sent again, as libcurl does.
  boost::asio::awaitable<void> runNative(std::shared_ptr<Shard> self, Job job,
                                         std::shared_ptr<const UrlInfo> entry) {
    const UrlInfo& info = *entry;
    namespace http = boost::beast::http;
    NativeHop hop;
    hop.job = std::move(job);
    listHop(hop);
    struct Unlist {
      Shard& shard;
      NativeHop& hop;
      ~Unlist() { shard.unlistHop(hop); }
    } unlist{*this, hop};
    limitHop(hop, hop.job.deadline);
    const auto started = Clock::now();
    std::string request;
    writeRequest(hop.job.request, info, request);
    const bool head = platform::text::EqualsIgnoreCase(hop.job.request.method, "HEAD");

    std::unique_ptr<NativeConnection> conn = takeIdleNative(info.origin);
    while (conn && !stillOpen(*conn)) conn = takeIdleNative(info.origin);
    // Sent again on a new connection after a kept-alive one gave nothing back only when a
    // second copy cannot do harm: a POST the server may have read is not sent twice.
    const bool resendable = MayResend(hop.job.request.method);
    for (int attempt = 0;; ++attempt) {
      const bool reused = conn != nullptr;
      if (!conn) {
        conn = std::make_unique<NativeConnection>(io, info.origin, openByOrigin[info.origin]);
        std::string failure = co_await connectNative(hop, info, *conn);
        if (hop.ended) co_return;
        if (!failure.empty()) {
          FailJob(hop.job, failure, Outcome::notDelivered);
          co_return;
        }
      }
      hop.conn = conn.get();
      std::optional<ReplyParser> parser;
      bool written = false, gotSome = false;
      const boost::system::error_code ec =
          conn->tls
              ? co_await exchange(*conn->tls, *conn, request, head, parser, written, gotSome)
              : co_await exchange(conn->socket, *conn, request, head, parser, written, gotSome);
      hop.conn = nullptr;
      if (hop.ended) co_return;
      // A request not written whole cannot have been taken; one written may have been.
      const Outcome outcome = written ? Outcome::unknown : Outcome::notDelivered;
      if (hop.timedOut) {
        FailJob(hop.job, FailureText(Failure::exchangeTimedOut, millisecondsSince(started)),
                outcome);
        co_return;
      }
      if (ec && reused && !gotSome && attempt == 0 && (resendable || !written)) {
        conn.reset();
        continue;
      }
      if (ec && parser && parser->is_header_done() && !parser->is_done() &&
          (ec == http::error::partial_message || ec == http::error::end_of_stream ||
           ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated)) {
        // A reply came, its body did not: the caller judges the reply by what it has.
        conn.reset();
        HttpResponse response = replyOf(parser->get());
        response.bodyError = FailureText(Failure::partialBody);
        response.url = hop.job.request.url;
        hop.job.done(std::move(response));
        co_return;
      }
      if (ec) {
        conn.reset();
        if (ec == http::error::body_limit) {
          FailJob(hop.job, Failure::bodyTooLarge, outcome);
        } else if (!gotSome && (ec == http::error::end_of_stream ||
                                ec == boost::asio::error::eof)) {
          FailJob(hop.job, Failure::emptyReply, outcome);
        } else if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
                   ec == boost::asio::error::eof) {
          FailJob(hop.job, Failure::partialBody, outcome);
        } else if (ec.category() == boost::beast::http::make_error_code(http::error::bad_version).category() ||
                   ec == http::error::header_limit) {
          FailJob(hop.job, FailureText(Failure::invalidReply, ec.message()), outcome);
        } else {
          FailJob(hop.job, FailureText(Failure::receiveFailed, ec.message()), outcome);
        }
        co_return;
      }
      if (parser->get().result_int() < 100) {
        FailJob(hop.job, Failure::unsupportedStatus);
        co_return;
      }
      finishNative(hop, info, std::move(conn), *parser);
      co_return;
    }
  }

  // Writes the request and reads the reply, after any interim ones (100 Continue and the like).
  template <class Stream>
  boost::asio::awaitable<boost::system::error_code> exchange(Stream& stream,
                                                             NativeConnection& conn,
                                                             const std::string& request, bool head,
                                                             std::optional<ReplyParser>& parser,
                                                             bool& written, bool& gotSome) {
    boost::system::error_code ec;
    co_await boost::asio::async_write(stream, boost::asio::buffer(request),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    written = !ec;
    // A write that completed just as the client stopped: its settings may be gone already.
    if (stopped) co_return boost::asio::error::operation_aborted;
    auto boundChunk = [&conn](std::uint64_t size, auto extensions, boost::system::error_code& ec) {
      const std::string_view have = buffered(conn.buffer);
      if (ChunkLineTooLong(have, extensions)) {
        ec = boost::beast::http::error::bad_chunk;
      } else if (size == 0 &&
                 TrailerTooLarge(have.substr(static_cast<std::size_t>(
                     extensions.data() + extensions.size() - have.data())))) {
        // A chunked body's trailer fields go into the parser's fields as the head's do.
        ec = boost::beast::http::error::header_limit;
      }
    };
    std::size_t interimBytes = 0;  // interim replies count against the head's bound together
    while (!ec) {
      parser.emplace();
      parser->on_chunk_header(boundChunk);
      parser->header_limit(kMaxReplyHeaderBytes);
      // The bound is on the decoded body; a gzip body is at most a little larger than what it
      // holds, so the raw body may exceed the bound by that much before it is decoded.
      parser->body_limit(RawBodyLimit(common.options.maxBodyBytes));
      if (head) parser->skip(true);
      ec = co_await readReplyHead(stream, conn.buffer);
      gotSome = gotSome || conn.buffer.size() > 0;
      if (stopped) co_return boost::asio::error::operation_aborted;
      if (ec) break;
      const std::size_t parsed = co_await boost::beast::http::async_read(
          stream, conn.buffer, *parser, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      gotSome = gotSome || parser->got_some();
      if (stopped) co_return boost::asio::error::operation_aborted;
      // A TLS peer that closes without saying so ends a body read to the end all the same.
      if (ec == boost::asio::ssl::error::stream_truncated && parser->is_done()) ec = {};
      // Only 1xx replies other than 101 are interim; one below 100 is final (and refused).
      const unsigned status = parser->get().result_int();
      if (ec || status < 100 || status >= 200 || status == 101) break;
      interimBytes += parsed;
      if (interimBytes > kMaxReplyHeaderBytes) ec = boost::beast::http::error::header_limit;
    }
    co_return ec;
  }

  static std::string_view buffered(const boost::beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
  }

  // Reads until the buffer holds a whole reply head (or more than a head may hold, which
  // the parser then refuses) and puts that head in the parser's form.
  template <class Stream>
  static boost::asio::awaitable<boost::system::error_code> readReplyHead(
      Stream& stream, boost::beast::flat_buffer& buffer) {
    boost::system::error_code ec;
    for (;;) {
      const std::string_view have = buffered(buffer);
      if (auto head = ReadReplyHead(have); head.state == ReplyHead::State::lineTooLong) {
        co_return boost::beast::http::error::header_limit;
      } else if (head.state == ReplyHead::State::complete) {
        if (head.strict) {
          *head.strict += have.substr(head.end);
          buffer.consume(buffer.size());
          const auto room = buffer.prepare(head.strict->size());
          std::memcpy(room.data(), head.strict->data(), head.strict->size());
          buffer.commit(head.strict->size());
        }
        co_return ec;
      }
      if (have.size() > kMaxReplyHeaderBytes) co_return ec;
      // Room as Beast's own reads make it (512 bytes at first, what the buffer has after):
      // a reply is small, and thousands of connections may be waiting for theirs.
      const std::size_t n = co_await stream.async_read_some(
          buffer.prepare(boost::beast::read_size(buffer, 16 * 1024)),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      buffer.commit(n);
      if (ec) co_return ec;
    }
  }

  // A reply came: its headers and decoded body become the hop's result (or the next hop).
  void finishNative(NativeHop& hop, const UrlInfo& info, std::unique_ptr<NativeConnection> conn,
                    ReplyParser& parser) {
    auto& msg = parser.get();
    HttpResponse response = replyOf(msg);
    std::string location;
    bool setsCookies = false;
    for (const auto& [name, value] : response.headers) {
      if (platform::text::EqualsIgnoreCase(name, "Set-Cookie")) {
        setsCookies = true;
      } else if (platform::text::EqualsIgnoreCase(name, "Location") && location.empty()) {
        location = value;
      }
    }
    if (setsCookies) {
      common.cookiesSeen.store(true, std::memory_order_relaxed);
      common.admitCookies(response.headers, info.connectHost, info.cookiePath, info.tls, true);
    }
    // Bytes the server sent beyond the reply answer no request of ours: a connection holding
    // them would hand them to the next hop as its reply, so it is closed (as libcurl does).
    const bool keep = msg.keep_alive() && !parser.need_eof() && conn->buffer.size() == 0;
    if (keep) keepNative(std::move(conn));
    conn.reset();
    if (!DecodeForJob(hop.job, response, common.options.maxBodyBytes)) return;
    if (!location.empty()) location = AbsoluteLocation(hop.job.request.url, location);
    Job job = std::move(hop.job);
    hop.ended = true;  // the job has moved on; the shutdown must not touch it
    complete(std::move(job), std::move(response), location);
    collect();  // a next hop that went to libcurl may have ended at once
  }

  // Status, headers (names as received) and body of a parsed reply.
  static HttpResponse replyOf(boost::beast::http::response<boost::beast::http::string_body>& msg) {
    HttpResponse response;
    response.status = msg.result_int();
    response.headers.reserve(8);
    for (const auto& field : msg) {
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    response.body = std::move(msg.body());
    return response;
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      finish(t, msg->data.result);
    }
  }
};

}  // namespace

// One shard per pool thread. A send starts on the caller's thread, or on a thread that has
// an idle connection to the same origin when the caller's thread has none open there, so
// sequential sends from anywhere ride on one kept-alive connection.
struct HttpClient::Engine {
  Common common;
  std::vector<std::shared_ptr<Shard>> shards;
  std::atomic<unsigned> next{0};

  explicit Engine(ClientOptions o) : common(std::move(o)) {
    const unsigned count = IoThreadCount();
    for (unsigned i = 0; i < count; ++i) {
      shards.push_back(std::make_shared<Shard>(common, IoContextAt(i)));
    }
  }

  ~Engine() {
    // Each shard is shut down on its own thread; the cookie store goes after them.
    const int self = CurrentIoThreadIndex();
    std::vector<std::future<void>> stopped;
    for (std::size_t i = 0; i < shards.size(); ++i) {
      if (static_cast<int>(i) == self) {
        shards[i]->shutdown();
        continue;
      }
      auto done = std::make_shared<std::promise<void>>();
      stopped.push_back(done->get_future());
      boost::asio::post(shards[i]->io, [shard = shards[i], done] {
        shard->shutdown();
        done->set_value();
      });
    }
    for (auto& f : stopped) f.wait();
  }

  Shard* pick(Shard* here, int origin) {
    if (origin >= 0 && (!here || here->openByOrigin[origin] == 0)) {
      const std::size_t n = shards.size();
      const std::size_t first = next.load(std::memory_order_relaxed);
      for (std::size_t i = 0; i < n; ++i) {
        Shard* s = shards[(first + i) % n].get();
        if (s != here && s->idleByOrigin[origin].load(std::memory_order_relaxed) > 0) return s;
      }
    }
    if (here) return here;
    return shards[next.fetch_add(1, std::memory_order_relaxed) % shards.size()].get();
  }

  void submit(Job job) {
    const int self = CurrentIoThreadIndex();
    Shard* here =
        self >= 0 && static_cast<std::size_t>(self) < shards.size() ? shards[self].get() : nullptr;
    // The entry found in this thread's book is handed on when the send stays here.
    const std::shared_ptr<const UrlInfo>* local =
        here ? &here->urlInfoShared(job.request.url) : nullptr;
    const int origin = local ? (*local)->origin : common.lookUpShared(job.request.url).origin;
    Shard* target = pick(here, origin);
    if (target == here) {
      here->route(std::move(job), local);
      here->collect();
      return;
    }
    boost::asio::post(target->io,
                      [shard = target->shared_from_this(), job = std::move(job)]() mutable {
                        if (shard->stopped) {
                          job.done(Fail(FailureText(Failure::stopped)));
                          return;
                        }
                        shard->route(std::move(job), nullptr);
                        shard->collect();
                      });
  }
};

HttpClient& HttpClient::Shared() {
  // Never destroyed: its threads serve callers until the process ends.
  static HttpClient* client = new HttpClient(ClientOptions::FromEnvironment());
  return *client;
}

HttpClient::HttpClient(ClientOptions options)
    : engine_(std::make_unique<Engine>(std::move(options))) {}

HttpClient::~HttpClient() = default;

void HttpClient::submit(HttpRequest request, std::move_only_function<void(Result)> done) {
  Job job;
  job.request = std::move(request);
  job.done = std::move(done);
  job.submitted = Clock::now();
  job.deadline = job.submitted + engine_->common.options.exchangeTimeout;
  if (job.request.deadline) job.deadline = std::min(job.deadline, *job.request.deadline);
  if (const std::string why = Refusal(job.request); !why.empty()) {
    FailJob(job, why, Outcome::notDelivered);
    return;
  }
  engine_->submit(std::move(job));
}

boost::asio::awaitable<Result> HttpClient::Send(HttpRequest request) {
  co_return co_await AsyncSend(std::move(request), boost::asio::use_awaitable);
}

boost::asio::awaitable<Result> HttpClient::Post(std::string url, Headers headers,
                                                std::string body) {
  // A named request: GCC 12 mis-copies aggregate temporaries handed to a coroutine.
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  co_return co_await AsyncSend(std::move(request), boost::asio::use_awaitable);
}

}  // namespace tidewell::platform::httpclient
