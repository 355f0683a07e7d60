#include "platform/httpclient/http_client.hpp"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace tidewell::platform::httpclient {
namespace {

constexpr int kMaxRedirects = 10;

// The host of a URL in lower case, or empty when it has none.
std::string hostOf(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  char* part = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

// Credentials a request carries in its headers; they never follow a redirect that leaves
// the host they were meant for.
bool isCredentialHeader(std::string_view canonicalName) {
  return canonicalName == "Authkey" || canonicalName == "Authorization" ||
         canonicalName == "Proxy-Authorization";
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string envAny(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return {};
}

struct UrlParts {
  std::string scheme, host, port;
};

// Scheme, host (without IPv6 brackets) and port of an absolute URL, via curl's parser.
std::optional<UrlParts> splitUrl(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) ==
      CURLUE_OK) {
    UrlParts parts;
    auto get = [&](CURLUPart part, std::string& to, unsigned flags) {
      char* v = nullptr;
      if (curl_url_get(u, part, &v, flags) == CURLUE_OK && v) to = v;
      curl_free(v);
    };
    get(CURLUPART_SCHEME, parts.scheme, 0);
    get(CURLUPART_HOST, parts.host, 0);
    get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
    parts.scheme = lower(parts.scheme);
    parts.host = lower(parts.host);
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
      parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    out = std::move(parts);
  }
  curl_url_cleanup(u);
  return out;
}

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
    std::string entry = lower(trim(rest.substr(0, comma)));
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
          auto hosts = boost::asio::ip::network_v6(hostIp.to_v6(), net.prefix_length());
          if (hosts.network() == net.network()) return true;
        }
      }
      continue;
    }
    std::string entryHost = entry, entryPort;
    if (auto ip = boost::asio::ip::make_address(entry, ec); !ec) {
      if (hostIsIp && ip == hostIp) return true;
      continue;
    }
    if (entry.front() == '[') {
      const auto close = entry.find(']');
      if (close == std::string::npos) continue;
      entryHost = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
    } else if (const auto colon = entry.rfind(':'); colon != std::string::npos) {
      entryHost = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    if (!entryPort.empty() && entryPort != url.port) continue;
    if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
    if (entryHost.starts_with(".")) {
      if (url.host.ends_with(entryHost)) return true;
    } else if (url.host == entryHost || url.host.ends_with("." + entryHost)) {
      return true;
    }
  }
  return false;
}

std::once_flag globalInitOnce;

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == want) return v;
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
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

ProxySettings ProxySettings::FromEnvironment() {
  return ProxySettings{.httpsProxy = envAny("HTTPS_PROXY", "https_proxy"),
                       .httpProxy = envAny("HTTP_PROXY", "http_proxy"),
                       .noProxy = envAny("NO_PROXY", "no_proxy")};
}

std::string ProxySettings::ProxyFor(std::string_view url) const {
  auto parts = splitUrl(url);
  if (!parts || parts->host.empty() || isLoopback(parts->host)) return {};
  std::string proxy;
  if (parts->scheme == "https") {
    proxy = httpsProxy;
  } else if (parts->scheme == "http") {
    proxy = httpProxy;
  }
  if (proxy.empty() || noProxyMatches(noProxy, *parts)) return {};
  return proxy;
}

ClientOptions ClientOptions::FromEnvironment() {
  ClientOptions options;
  options.proxy = ProxySettings::FromEnvironment();
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) options.caFile = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) options.caDir = d;
  return options;
}

namespace {

// One transfer, possibly over several redirect hops. Owned by the engine thread.
struct Transfer {
  HttpRequest request;
  std::move_only_function<void(Result)> done;
  std::string originalMethod;
  std::string originalUrl;
  std::chrono::steady_clock::time_point deadline;
  int redirects = 0;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  HttpResponse response;
  std::size_t maxBody = 0;
  bool tooLarge = false;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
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

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      t->response.headers.clear();  // a new reply (interim, proxy or redirect) begins
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      t->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * count;
  }
};

// What every shard shares: the settings and the cookie store.
struct Common {
  ClientOptions options;
  CURLSH* share = nullptr;
  std::mutex shareMutex;  // libcurl takes it around every use of the cookie store

  explicit Common(ClientOptions o) : options(std::move(o)) {
    std::call_once(globalInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share = curl_share_init();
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
  ~Common() { curl_share_cleanup(share); }
};

// One multi handle driven by its own thread: epoll on the sockets libcurl names, its timer,
// and an eventfd that announces new submissions.
struct Shard {
  Common& common;
  CURLM* multi = nullptr;
  int epollFd = -1;
  int wakeFd = -1;
  // libcurl's timer, from its timer callback; nullopt: none set.
  std::optional<std::chrono::steady_clock::time_point> timerDue;

  std::mutex queueMutex;
  std::deque<std::unique_ptr<Transfer>> queue;  // guarded by queueMutex
  bool stopping = false;                        // guarded by queueMutex

  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> active;  // shard thread only
  std::vector<CURL*> idleHandles;                                   // shard thread only
  static constexpr std::size_t kIdleHandles = 256;
  std::thread thread;

  Shard(Common& c, long maxConnects) : common(c) {
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, maxConnects);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Shard::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Shard::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakeFd;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev);
    thread = std::thread([this] { run(); });
  }

  ~Shard() {
    {
      std::lock_guard lock(queueMutex);
      stopping = true;
    }
    wake();
    thread.join();
    for (auto& [raw, t] : active) {
      curl_multi_remove_handle(multi, t->easy);
      t->done(std::unexpected(std::string("client stopped")));
    }
    active.clear();
    for (auto& t : queue) t->done(std::unexpected(std::string("client stopped")));
    queue.clear();
    for (CURL* e : idleHandles) curl_easy_cleanup(e);
    curl_multi_cleanup(multi);
    ::close(wakeFd);
    ::close(epollFd);
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }

  static int onSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto* shard = static_cast<Shard*>(self);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(shard->epollFd, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = s;
    if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
    if (::epoll_ctl(shard->epollFd, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
      ::epoll_ctl(shard->epollFd, EPOLL_CTL_ADD, s, &ev);
    }
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* self) {
    auto* shard = static_cast<Shard*>(self);
    if (timeoutMs < 0) {
      shard->timerDue.reset();
    } else {
      shard->timerDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return 0;
  }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(queueMutex);
      if (!stopping) {
        queue.push_back(std::move(t));
      }
    }
    if (t) {
      t->done(std::unexpected(std::string("client stopped")));
      return;
    }
    wake();
  }

  std::string describe(const Transfer& t, std::string_view what) const {
    std::string method = t.originalMethod;
    if (!method.empty()) {
      method = static_cast<char>(std::toupper(static_cast<unsigned char>(method[0]))) +
               lower(method.substr(1));
    }
    return method + " \"" + t.originalUrl + "\": " + std::string(what);
  }

  // Sets up the easy handle for the transfer's current request (first hop or a redirect).
  // A handle with the settings every transfer shares; reused across transfers.
  CURL* takeHandle() {
    if (!idleHandles.empty()) {
      CURL* e = idleHandles.back();
      idleHandles.pop_back();
      return e;
    }
    CURL* e = curl_easy_init();
    if (!e) return nullptr;
    const ClientOptions& o = common.options;
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_USERAGENT, o.userAgent.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, common.share);
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // turns the cookie engine on
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    if (!o.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.caFile.c_str());
    if (!o.caDir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, o.caDir.c_str());
    return e;
  }

  void returnHandle(Transfer& t) {
    if (!t.easy) return;
    if (idleHandles.size() < kIdleHandles) {
      // Nothing may point into the finished transfer any more.
      curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(t.easy, CURLOPT_ERRORBUFFER, nullptr);
      idleHandles.push_back(t.easy);
    } else {
      curl_easy_cleanup(t.easy);
    }
    t.easy = nullptr;
  }

  // Sets the options of the transfer's current request (first hop or a redirect).
  bool prepare(Transfer& t) {
    if (!t.easy) t.easy = takeHandle();
    if (!t.easy) return false;
    CURL* e = t.easy;
    const auto now = std::chrono::steady_clock::now();
    const long remaining = std::max<long>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - now).count());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, remaining);
    curl_easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        std::min<long>(remaining, static_cast<long>(common.options.connectTimeout.count())));
    // Empty string: never a proxy, and curl does not consult the environment itself.
    const std::string proxy = common.options.proxy.ProxyFor(t.request.url);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());

    if (t.headerList) {
      curl_slist_free_all(t.headerList);
      t.headerList = nullptr;
    }
    bool hasContentType = false;
    for (const auto& [name, value] : t.request.headers) {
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

    const std::string method = [&] {
      std::string m = t.request.method;
      std::ranges::transform(m, m.begin(), [](unsigned char c) { return std::toupper(c); });
      return m;
    }();
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    t.response = HttpResponse{};
    t.tooLarge = false;
    t.errorBuffer[0] = '\0';
    return true;
  }

  void start(std::unique_ptr<Transfer> t) {
    if (!prepare(*t)) {
      t->done(std::unexpected(describe(*t, "cannot create a transfer")));
      return;
    }
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      t->done(std::unexpected(describe(*t, "cannot start a transfer")));
      return;
    }
    Transfer* raw = t.get();
    active.emplace(raw, std::move(t));
  }

  std::unique_ptr<Transfer> detach(Transfer* raw) {
    curl_multi_remove_handle(multi, raw->easy);
    auto node = active.extract(raw);
    return std::move(node.mapped());
  }

  void finish(Transfer* raw, CURLcode code) {
    std::unique_ptr<Transfer> t = detach(raw);
    if (code != CURLE_OK) {
      if (t->tooLarge) {
        t->done(std::unexpected(describe(*t, "reply body too large")));
      } else {
        const std::string detail = t->errorBuffer[0] ? t->errorBuffer : curl_easy_strerror(code);
        t->done(std::unexpected(describe(*t, detail)));
      }
      return;
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
    if ((status == 301 || status == 302 || status == 303) && location && *location) {
      if (t->redirects == kMaxRedirects) {
        t->done(std::unexpected(describe(*t, "stopped after 10 redirects")));
        return;
      }
      ++t->redirects;
      const bool sameHost = hostOf(location) == hostOf(t->request.url);
      t->request.url = location;
      t->request.method = "GET";
      t->request.body.clear();
      std::erase_if(t->request.headers, [sameHost](const auto& h) {
        const std::string name = CanonicalHeaderName(h.first);
        return name == "Content-Type" || (!sameHost && isCredentialHeader(name));
      });
      start(std::move(t));
      return;
    }
    t->response.status = status;
    t->response.url = t->request.url;
    returnHandle(*t);  // failed transfers' handles are dropped with them instead
    t->done(std::move(t->response));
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

  void run() {
    std::array<epoll_event, 256> events;
    int running = 0;
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard lock(queueMutex);
        if (stopping) return;
        fresh.swap(queue);
      }
      for (auto& t : fresh) start(std::move(t));
      if (!fresh.empty()) {
        // Kicks off the new transfers (resolving, connecting) without waiting for the timer.
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        collect();
      }
      int wait = 1000;
      if (timerDue) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *timerDue - std::chrono::steady_clock::now());
        wait = static_cast<int>(std::clamp<long>(left.count(), 0, 1000));
      }
      const int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), wait);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wakeFd) {
          std::uint64_t count;
          [[maybe_unused]] auto r = ::read(wakeFd, &count, sizeof count);
          continue;
        }
        int flags = 0;
        if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi, fd, flags, &running);
      }
      // The timer runs even while sockets keep the loop busy.
      if (timerDue && *timerDue <= std::chrono::steady_clock::now()) {
        timerDue.reset();
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      collect();
    }
  }
};

}  // namespace

// The shards of one client; a transfer runs on one shard from start to end.
struct HttpClient::Engine {
  Common common;
  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<unsigned> next{0};

  explicit Engine(ClientOptions o) : common(std::move(o)) {
    const unsigned count = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u);
    for (unsigned i = 0; i < count; ++i) {
      shards.push_back(std::make_unique<Shard>(common, 100L / static_cast<long>(count)));
    }
  }

  void submit(std::unique_ptr<Transfer> t) {
    shards[next.fetch_add(1, std::memory_order_relaxed) % shards.size()]->submit(std::move(t));
  }
};

HttpClient& HttpClient::Shared() {
  // Never destroyed: its thread serves callers until the process ends.
  static HttpClient* client = new HttpClient(ClientOptions::FromEnvironment());
  return *client;
}

HttpClient::HttpClient(ClientOptions options)
    : engine_(std::make_unique<Engine>(std::move(options))) {}

HttpClient::~HttpClient() = default;

void HttpClient::submit(HttpRequest request, std::move_only_function<void(Result)> done) {
  auto t = std::make_unique<Transfer>();
  t->originalMethod = request.method;
  t->originalUrl = request.url;
  t->request = std::move(request);
  t->done = std::move(done);
  t->deadline = std::chrono::steady_clock::now() + engine_->common.options.exchangeTimeout;
  t->maxBody = engine_->common.options.maxBodyBytes;
  engine_->submit(std::move(t));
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
