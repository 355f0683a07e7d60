#include "platform/httpclient/curl_transport.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/httpclient/curl_transfer.hpp"
#include "platform/httpclient/reply_body.hpp"
#include "platform/httpclient/reply_head.hpp"
#include "platform/httpclient/tls_trust.hpp"
#include "platform/text/ascii.hpp"

namespace tidewell::platform::httpclient {
namespace {

constexpr std::size_t kSpareTransfers = 256;  // finished transfers kept per thread for reuse
constexpr long kNoCacheLimit = 1'000'000;

// One socket libcurl uses, watched through the thread's Asio reactor.
struct Socket : IdleEntry {
  explicit Socket(boost::asio::io_context& io) : IdleEntry(false), descriptor(io) {}
  boost::asio::posix::stream_descriptor descriptor;
  curl_socket_t fd = CURL_SOCKET_BAD;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits libcurl asked for
  bool reading = false, writing = false;
  bool owned = false;        // opened by us for a connection (else e.g. the resolver's)
  bool closed = false;       // libcurl closed it; late completions find nothing to do
  bool dead = false;         // shut down by us; libcurl drops it when it next looks
  bool idleWatched = false;  // a wait for bytes while it is idle is pending
  bool heldUnread = false;   // shut down for holding bytes nobody asked for
  CURL* easy = nullptr;      // the transfer using the socket, while one does

  // Ends an idle connection. It keeps its descriptor until libcurl next checks its cache,
  // finds the connection closed and drops it; the peer sees it closed at once.
  void End(IdlePool& pool) override {
    dead = true;
    if (origin >= 0) --pool.openByOrigin[origin];
    ::shutdown(fd, SHUT_RDWR);
  }
};

// The transfers of one pool thread: a multi handle driven by that thread's io_context.
// libcurl's sockets are watched by the context's reactor and its timer is an Asio timer,
// so a send started on the thread runs there from start to end.
class LibcurlTransport final : public TransportBase {
 public:
  explicit LibcurlTransport(const TransportParts& parts) : TransportBase(parts), timer(parts.io) {
    multi = curl_multi_init();
    // libcurl's own cache limit follows the number of running transfers and would close
    // connections as soon as fewer transfers run; the idle limit is kept here instead.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kNoCacheLimit);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &LibcurlTransport::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &LibcurlTransport::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  void Stop() override {
    stopped = true;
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
    for (auto& [fd, sock] : sockets) {
      sock->closed = true;
      boost::system::error_code ignored;
      sock->descriptor.cancel(ignored);
      (void)sock->descriptor.release();
    }
    sockets.clear();
  }

 private:
  CURLM* multi = nullptr;
  boost::asio::steady_timer timer;
  bool stopped = false;
  bool runNowPosted = false;
  std::optional<Clock::time_point> curlDue;  // when libcurl last asked to run; none: never
  bool timerArmed = false;
  Clock::time_point timerDue;
  bool starting = false;     // inside curl_multi_add_handle
  bool startWanted = false;  // libcurl asked to run at once while starting
  // libcurl connections shut down for holding unread bytes that libcurl has not dropped yet:
  // it does not look at a connection before reusing it, and would read those bytes as a
  // reply, so while there are any, a transfer gets a new connection.
  std::array<int, kTrackedOrigins> unreadByOrigin{};
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::vector<Transfer*> active;
  std::vector<std::unique_ptr<Transfer>> spare;

 public:
  // --- sockets ---

  static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* transport = static_cast<LibcurlTransport*>(self);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (auto stale = transport->sockets.find(fd); stale != transport->sockets.end()) {
      transport->forget(stale);  // a socket libcurl closed without telling us
    }
    auto sock = std::make_shared<Socket>(transport->io);
    sock->fd = fd;
    sock->owned = true;
    boost::system::error_code ec;
    sock->descriptor.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    transport->sockets.emplace(fd, std::move(sock));
    return fd;
  }

  static int onCloseSocket(void* self, curl_socket_t fd) {
    auto* transport = static_cast<LibcurlTransport*>(self);
    if (auto it = transport->sockets.find(fd); it != transport->sockets.end()) {
      transport->forget(it);
    }
    return ::close(fd);
  }

  // Stops watching a socket and drops our record of it; never closes it.
  void forget(std::unordered_map<curl_socket_t, std::shared_ptr<Socket>>::iterator it) {
    Socket& sock = *it->second;
    sock.closed = true;
    if (sock.idle) idle.UnmarkIdle(sock);
    if (sock.owned && !sock.dead && sock.origin >= 0) --idle.openByOrigin[sock.origin];
    if (sock.heldUnread && sock.origin >= 0) --unreadByOrigin[sock.origin];
    boost::system::error_code ignored;
    sock.descriptor.cancel(ignored);
    (void)sock.descriptor.release();
    sockets.erase(it);
  }

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void*) {
    static_cast<LibcurlTransport*>(self)->watch(easy, fd, what);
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
        idle.MarkIdle(sock);  // no transfer uses the connection now: it waits in libcurl's cache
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
    if (sock.idle) idle.UnmarkIdle(sock);
    if (sock.owned && sock.origin < 0) {
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      if (t && t->origin >= 0) {
        sock.origin = t->origin;
        ++idle.openByOrigin[sock.origin];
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
    sock->descriptor.async_wait(type, [keep = owner_.lock(), self = this, sock, direction,
                                       pending](boost::system::error_code ec) {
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
    Collect();
  }

  // --- idle connections ---

  // Bytes on an idle connection answer no request of ours: a reply nobody asked for, which
  // libcurl would hand to the next transfer on it as that transfer's reply, or the server's
  // close. Such a connection is closed at once and never used again.
  void watchIdle(const std::shared_ptr<Socket>& sock) {
    if (sock->idleWatched) return;
    sock->idleWatched = true;
    sock->descriptor.async_wait(
        boost::asio::posix::descriptor_base::wait_read,
        [keep = owner_.lock(), self = this, sock](boost::system::error_code ec) {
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
    if (origin < 0 || idle.idleByOrigin[origin].load(std::memory_order_relaxed) == 0) return;
    for (IdleEntry* e = idle.Oldest(); e;) {
      IdleEntry* next = e->idleNext;
      if (!e->native && e->origin == origin && HasUnreadBytes(static_cast<Socket&>(*e).fd)) {
        closeHoldingUnread(static_cast<Socket&>(*e));
      }
      e = next;
    }
  }

  void closeHoldingUnread(Socket& sock) {
    idle.Close(sock);
    sock.heldUnread = true;
    if (sock.origin >= 0) ++unreadByOrigin[sock.origin];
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
    const long forbid = idle.ShouldClose(t->origin);
    if (t->forbidSet != forbid) {
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, forbid);
      t->forbidSet = forbid;
    }
  }

  // --- libcurl's timer ---

  static int onTimer(CURLM*, long timeoutMs, void* self) {
    static_cast<LibcurlTransport*>(self)->setTimer(timeoutMs);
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
        startWanted = true;  // StartHop() runs libcurl right after adding the handle
      } else if (!runNowPosted) {
        runNowPosted = true;
        boost::asio::post(io, [keep = owner_.lock(), self = this] {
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
    timer.async_wait([keep = owner_.lock(), self = this](boost::system::error_code ec) {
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
    Collect();
  }

  std::unique_ptr<Transfer> takeTransfer() {
    if (!spare.empty()) {
      auto t = std::move(spare.back());
      spare.pop_back();
      return t;
    }
    return NewTransfer(common, &LibcurlTransport::onOpenSocket, &LibcurlTransport::onCloseSocket,
                       this);
  }

  void recycle(std::unique_ptr<Transfer> t) {
    if (spare.size() >= kSpareTransfers) return;
    t->job = Job{};
    spare.push_back(std::move(t));
  }

  // Sets the options of the transfer's current request (first hop or a redirect). With no
  // idle connection to the origin on this thread, libcurl's search of its cache cannot find
  // one; it is skipped, as its cost grows with every connection in use.
  void prepare(Transfer& t, const UrlInfo& info, Clock::time_point now) {
    const long fresh =
        info.origin >= 0 && (idle.idleByOrigin[info.origin].load(std::memory_order_relaxed) == 0 ||
                             unreadByOrigin[info.origin] > 0);
    PrepareTransfer(t, common, info, now, fresh);
  }

  // Starts one hop on this thread; the caller runs Collect() afterwards.
  void StartHop(Job job, const std::shared_ptr<const UrlInfo>& url, bool justSubmitted) override {
    std::unique_ptr<Transfer> t = takeTransfer();
    if (!t) {
      FailJob(job, Failure::noTransfer, Outcome::notDelivered);
      return;
    }
    const Clock::time_point now = justSubmitted ? job.submitted : Clock::now();
    t->job = std::move(job);
    t->maxBody = RawBodyLimit(common.options.maxBodyBytes);
    dropUnreadIdle(url->origin);
    prepare(*t, *url, now);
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
    end.Answered(std::move(job), std::move(response), redirect);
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
    common.admitCookies(headers, parts->host, parts->path.value_or("/"), parts->scheme == "https",
                        false);
  }

  void Collect() override {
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

std::unique_ptr<Transport> MakeLibcurlTransport(const TransportParts& parts) {
  return std::make_unique<LibcurlTransport>(parts);
}

}  // namespace tidewell::platform::httpclient
