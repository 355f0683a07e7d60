#include "platform/httpserver/http1_session.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/httpserver/request_parser.hpp"
#include "platform/httpserver/response_head.hpp"
#include "platform/log/log.hpp"

namespace tidewell::platform::httpserver {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// What a connection waiting for its next request inside its coroutine reads at once.
constexpr std::size_t kHotRead = 1024;
using Gather = std::array<asio::const_buffer, 2>;
// How long a refused client may keep sending before the connection is cut.
constexpr auto kLinger = std::chrono::milliseconds(500);

Clock::time_point deadlineAfter(Clock::time_point start, std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(limit);
}

// The same from now; without a limit the clock is not read.
Clock::time_point deadlineFromNow(std::chrono::nanoseconds limit) {
  return limit.count() > 0 ? deadlineAfter(Clock::now(), limit) : Clock::time_point::max();
}

// The Date header, formatted once per second per thread.
const std::string& httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

// The head of a reply, in a buffer of the calling thread that its next call reuses. Not
// inlined, so that no coroutine keeps the thread-local's address across a suspension.
[[gnu::noinline]] std::string_view headInThreadBuffer(const http::Response& r,
                                                      const ReplyShape& shape) {
  thread_local std::string scratch;
  scratch.clear();
  WriteResponseHead(r, shape, scratch);
  return scratch;
}

// A client that hangs up, or a connection closed by our own shutdown or timeouts, ends the
// session without an answer or a log line: nothing is wrong with the server.
bool quietReadError(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
         ec == asio::ssl::error::stream_truncated;
}

// Read buffers given back by connections going idle, for the next connection this thread
// wakes: a thread serves one connection after another, so a handful covers it, and an
// idle connection still holds none. Buffers that grew for a large request are not kept.
constexpr std::size_t kCachedBuffers = 4;
constexpr std::size_t kCachedBufferCapacity = 64 * 1024;

std::vector<std::unique_ptr<beast::flat_buffer>>& bufferCache() {
  thread_local std::vector<std::unique_ptr<beast::flat_buffer>> cache;
  return cache;
}

// Connections waiting for their next request inside their coroutine (see awaitHot).
constexpr int kHotWaiters = 1024;
std::atomic<int>& hotWaiters() {
  static std::atomic<int> count{0};
  return count;
}

// A read chunk of the calling thread, for reads that complete at once (never held across
// a suspension).
asio::mutable_buffer readScratch() {
  thread_local std::array<char, kReadChunk> scratch;
  return asio::buffer(scratch);
}

std::unique_ptr<beast::flat_buffer> takeBuffer() {
  auto& cache = bufferCache();
  if (cache.empty()) return std::make_unique<beast::flat_buffer>();
  auto buffer = std::move(cache.back());
  cache.pop_back();
  return buffer;
}

void giveBackBuffer(std::unique_ptr<beast::flat_buffer> buffer) {
  auto& cache = bufferCache();
  if (!buffer || buffer->capacity() > kCachedBufferCapacity || cache.size() >= kCachedBuffers)
    return;
  buffer->clear();
  cache.push_back(std::move(buffer));
}

struct ActiveRequest {
  explicit ActiveRequest(http::ConnectionState& s) : state(s) { ++state.activeRequests; }
  ~ActiveRequest() { --state.activeRequests; }
  http::ConnectionState& state;
};

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  // A TLS stream stays with its owner; a plain socket is owned by the session, so that an
  // idle connection needs no coroutine waiting on it.
  Session(Stream& stream, const http::ServerSettings& settings, const http::Handler& handler,
          std::shared_ptr<http::ConnectionState> state, std::string remote, bool tls)
      : stream_(stream),
        settings_(settings),
        handler_(handler),
        state_(std::move(state)),
        remote_(std::move(remote)),
        tls_(tls) {}
  Session(Stream&& socket, const http::ServerSettings& settings, const http::Handler& handler,
          std::shared_ptr<http::ConnectionState> state, std::string remote,
          std::shared_ptr<ConnectionOwner> owner, std::shared_ptr<ConnectionSlot> slot)
      : owned_(std::move(socket)),
        stream_(*owned_),
        settings_(settings),
        handler_(handler),
        state_(std::move(state)),
        remote_(std::move(remote)),
        tls_(false),
        owner_(std::move(owner)),
        slot_(std::move(slot)) {}

  // TLS: one coroutine serves the connection from start to end.
  asio::awaitable<void> Run(Clock::time_point connected) {
    installWake();
    connected_ = connected;
    while (!closed_ && !state_->draining) {
      if (buffer_->size() == 0) {
        armIdle();
        setIdle(true);
        auto [ec, n] = co_await stream_.async_read_some(buffer_->prepare(kReadChunk),
                                                        asio::as_tuple(asio::use_awaitable));
        setIdle(false);
        if (ec || closed_) break;
        buffer_->commit(n);
      }
      if (!co_await serveBuffered()) break;
    }
    closeNow();
  }

  // Plain sockets: between requests the connection holds its socket, this session and one
  // wait for readability; no read buffer, parser, response or coroutine. Runs on the
  // socket's executor.
  void Start(Clock::time_point connected) {
    installWake();
    connected_ = connected;
    error_code ec;
    lowest().non_blocking(true, ec);
    park();
  }

 private:
  // Waiting for the next request: the idle limit (the read limit when there is none); a
  // fresh connection counts from its accept, so a silent client is dropped after the
  // read limit, or after the idle limit without one.
  void armIdle() {
    auto idle = http::IdleTimeout(settings_);
    if (!first_)
      arm(deadlineFromNow(idle));
    else if (settings_.readTimeout.count() > 0)
      arm(deadlineAfter(connected_, settings_.readTimeout));
    else
      arm(deadlineAfter(connected_, idle));
  }

  // Serves the buffered request and those pipelined behind it; true when the connection
  // stays open with nothing buffered.
  asio::awaitable<bool> serveBuffered() {
    for (;;) {
      // Empty lines between requests are no request: a client may end a body with one.
      if (dropEmptyLines()) {
        if constexpr (!kPlainSocket) {
          co_return true;
        } else {
          if (!co_await awaitHot()) co_return !closed_;
          if (closed_) co_return false;
          continue;
        }
      }
      // Only a read limit needs the time a later request starts at.
      Clock::time_point readStart =
          first_ || settings_.readTimeout.count() <= 0 ? connected_ : Clock::now();
      {
        ActiveRequest active(*state_);
        if (!co_await serveOne(readStart)) co_return false;
      }
      first_ = false;
      ++served_;
      if (closed_ || state_->draining) co_return false;
    }
  }

  // Consumes CRLFs at the front of the buffer; true when nothing else is buffered.
  bool dropEmptyLines() {
    while (buffer_->size() >= 2) {
      auto data = buffer_->data();
      const char* bytes = static_cast<const char*>(data.data());
      if (bytes[0] != '\r' || bytes[1] != '\n') break;
      buffer_->consume(2);
    }
    return buffer_->size() == 0;
  }

  // A connection that keeps sending requests waits for the next one inside its coroutine,
  // which spares a new coroutine per request; it holds no read buffer then, only its
  // coroutine frames with the first bytes' room. It waits by reading: a wait for
  // readability would re-register the socket with epoll on every request. At most
  // kHotWaiters connections wait this way; the others, and those that made one request
  // only, park. False: park (nothing read, not closed), or closed.
  asio::awaitable<bool> awaitHot() {
    if (served_ < 2) co_return false;
    if (hotWaiters().fetch_add(1, std::memory_order_relaxed) >= kHotWaiters) {
      hotWaiters().fetch_sub(1, std::memory_order_relaxed);
      co_return false;
    }
    giveBackBuffer(std::move(buffer_));
    armIdle();
    setIdle(true);
    // Other connections of this thread go first: by the time the read starts, the next
    // request has often arrived, and the read takes it at once instead of failing and
    // waiting for the reactor.
    co_await asio::post(stream_.get_executor(), asio::use_awaitable);
    std::array<char, kHotRead> first;
    auto [ec, n] = co_await lowest().async_read_some(asio::buffer(first),
                                                     asio::as_tuple(asio::use_awaitable));
    setIdle(false);
    hotWaiters().fetch_sub(1, std::memory_order_relaxed);
    if (ec || closed_) {
      closeNow();
      co_return false;
    }
    buffer_ = takeBuffer();
    std::memcpy(buffer_->prepare(n).data(), first.data(), n);
    buffer_->commit(n);
    co_return true;
  }

  void park() {
    if (closed_ || state_->draining) return finish();
    armIdle();
    giveBackBuffer(std::move(buffer_));
    waitReadable();
  }

  void waitReadable() {
    setIdle(true);
    lowest().async_wait(asio::socket_base::wait_read,
                        [self = this->shared_from_this()](error_code ec) { self->onReadable(ec); });
  }

  void onReadable(error_code ec) {
    setIdle(false);
    if (ec || closed_) return finish();
    // Read into this thread's scratch and keep only what arrived: a request is mostly a
    // few hundred bytes, and a crowd of connections waiting on their handlers would each
    // hold a whole read chunk otherwise.
    auto scratch = readScratch();
    std::size_t n = lowest().read_some(scratch, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      giveBackBuffer(std::move(buffer_));
      return waitReadable();
    }
    if (ec) return finish();
    if (!buffer_) buffer_ = takeBuffer();
    buffer_->commit(asio::buffer_copy(buffer_->prepare(n), scratch, n));
    asio::co_spawn(stream_.get_executor(), serveThenPark(this->shared_from_this()),
                   asio::detached);
  }

  // self keeps the session alive while it serves.
  asio::awaitable<void> serveThenPark(std::shared_ptr<Session> self) {
    bool open = false;
    try {
      open = co_await serveBuffered();
    } catch (const std::exception& e) {
      log::StdPrintf("http: connection from %s failed: %s", remote_, e.what());
    }
    if (open)
      park();
    else
      finish();
  }

  void finish() {
    closeNow();
    if (auto owner = std::exchange(owner_, nullptr)) owner->ConnectionClosed(state_, std::move(slot_));
  }

 private:
  auto& lowest() { return beast::get_lowest_layer(stream_); }
  static constexpr bool kPlainSocket = std::is_same_v<
      Stream, std::remove_cvref_t<decltype(beast::get_lowest_layer(std::declval<Stream&>()))>>;

  void installWake() {
    state_->wake = [weak = this->weak_from_this()] {
      if (auto s = weak.lock())
        asio::post(s->stream_.get_executor(), [s] {
          if (s->idle_) s->closeNow();
        });
    };
  }

  // Closes the connection for the body budget, from any thread.
  std::function<void()> shedder() {
    return [weak = this->weak_from_this()] {
      if (auto s = weak.lock())
        asio::post(s->stream_.get_executor(), [s] {
          if (s->closed_) return;
          log::StdPrintf("http: closing connection from %s: buffered request bodies over their budget",
                         s->remote_);
          s->closeNow();
        });
    };
  }

  // Idle: waiting for a request with nothing of one read (see ConnectionState::waitingSince).
  void setIdle(bool idle) {
    idle_ = idle;
    state_->waitingSince.store(idle ? http::ConnectionState::Now() : 0, std::memory_order_relaxed);
  }

  // One deadline at a time; reaching it closes the connection.
  void arm(Clock::time_point deadline) {
    ++generation_;
    if (deadline == Clock::time_point::max()) {
      if (armed_) timer_->cancel();
      armed_ = false;
      return;
    }
    armed_ = true;
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(stream_.get_executor());
    timer_->expires_at(deadline);
    timer_->async_wait([weak = this->weak_from_this(), gen = generation_](error_code ec) {
      if (ec) return;
      if (auto s = weak.lock(); s && s->generation_ == gen) s->closeNow();
    });
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    if (timer_) timer_->cancel();
    error_code ec;
    lowest().shutdown(asio::socket_base::shutdown_both, ec);
    lowest().close(ec);
  }

  // Feeds the buffered bytes to the parser: the outcome once the header (or, with whole,
  // the message) is complete or has failed; nothing while more bytes are needed. A body
  // that the process's body budget cannot take is no_buffer_space.
  std::optional<error_code> feedBuffered(RequestParser& parser, bool whole) {
    auto done = feedParser(parser, whole);
    if (whole && bodyHold_ && (!done || !*done) &&
        !bodyHold_->Resize(parser.Get().body.capacity()))
      return error_code(asio::error::no_buffer_space);
    return done;
  }

  std::optional<error_code> feedParser(RequestParser& parser, bool whole) {
    parser.Eager(whole);
    const auto complete = [&] { return whole ? parser.Done() : parser.HeaderDone(); };
    while (buffer_->size() > 0) {
      error_code ec;
      auto data = buffer_->data();
      std::size_t used =
          parser.Feed(std::string_view(static_cast<const char*>(data.data()), data.size()), ec);
      buffer_->consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) return ec;
      if (complete()) return error_code{};
      if (used == 0) break;
    }
    if (complete()) return error_code{};
    return std::nullopt;
  }

  // Reads until the header (or, with whole, the message) is complete. What is already
  // buffered is parsed first, without a coroutine: pipelined and single-read requests
  // need no round through the executor.
  asio::awaitable<error_code> readInto(RequestParser& parser, bool whole) {
    if (auto done = feedBuffered(parser, whole)) co_return *done;
    co_return co_await readMore(parser, whole);
  }

  asio::awaitable<error_code> readMore(RequestParser& parser, bool whole) {
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(buffer_->prepare(kReadChunk),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::eof) {
          error_code eofEc;
          parser.FeedEof(eofEc);
          co_return eofEc ? eofEc : error_code(bhttp::error::partial_message);
        }
        co_return ec;
      }
      buffer_->commit(n);
      if (auto done = feedBuffered(parser, whole)) co_return *done;
    }
  }

  RequestLimits limits() const {
    RequestLimits l;
    l.header = http::HeaderLimit(settings_);
    if (settings_.maxBodySize > 0) l.body = settings_.maxBodySize;
    return l;
  }

  // Reads, hands over and answers one request; true when the connection stays open.
  asio::awaitable<bool> serveOne(Clock::time_point readStart) {
    RequestParser parser(limits());
    // Each limit is armed before the first wait it bounds: a request that came whole in
    // the bytes already read waits for nothing until its handler runs, so it arms the
    // timer once (the write limit) instead of three times.
    auto readDeadline = deadlineAfter(readStart, settings_.readTimeout);
    auto read = feedBuffered(parser, false);
    if (!read) {
      arm(readDeadline);
      read = co_await readMore(parser, false);
    }
    if (*read) co_return co_await refuse(*read);
    parser.Get().remoteAddress = remote_;
    parser.Get().tls = tls_;
    if (http::Response early; settings_.headCheck && settings_.headCheck(parser.Get(), early)) {
      arm(readDeadline);
      co_return co_await answerFromHead(parser, early);
    }

    auto writeDeadline = deadlineFromNow(settings_.writeTimeout);
    std::optional<http::BodyHold> hold;  // the body counts until the exchange ends
    if (!parser.Done()) {
      arm(std::min(readDeadline, writeDeadline));
      if (parser.ExpectsContinue() && !co_await sendContinue()) co_return false;
      if (settings_.bodyBudget) bodyHold_ = &hold.emplace(settings_.bodyBudget, shedder());
      auto ec = co_await readInto(parser, true);
      bodyHold_ = nullptr;
      if (ec) {
        std::string().swap(parser.Get().body);  // given back before the refusal lingers
        hold.reset();
        co_return co_await refuse(ec);
      }
      if (hold) hold->Complete();
    }
    arm(writeDeadline);

    http::Request& request = parser.Get();

    http::Response response;
    std::string failure;
    try {
      co_await handler_(request, response);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (!failure.empty()) {
      log::StdPrintf("http: handler failed serving %s: %s", remote_, failure);
      co_return false;
    }
    // What the handler logged is on file before its reply leaves.
    log::FlushThisThread();
    if (closed_) co_return false;

    bool keep = parser.KeepAlive() && settings_.keepAlive && !state_->draining;
    if (auto c = response.Header("Connection"); c && beast::iequals(*c, "close")) keep = false;
    ReplyLeft left = writeAtOnce(parser, response, keep);
    if (left.failed) co_return false;
    if (left.done) co_return !closed_ && keep;
    co_return co_await writeRest(std::move(left.head), left.body) && !closed_ && keep;
  }

  // What of a reply the write at once left to send.
  struct ReplyLeft {
    bool failed = false;  // the connection broke
    bool done = false;    // all of it went
    std::string head;     // the head's rest, copied out of the thread's buffer
    std::string_view body;
  };

  // Head and body leave in one gathered write. The head is built in a buffer of this
  // thread, which serves as long as the write completes at once (plain sockets, most
  // replies); what is left is copied out for the asynchronous write, since other
  // connections of the thread use that buffer meanwhile. A plain function, so that a
  // request waiting on its handler holds none of this in its frame.
  ReplyLeft writeAtOnce(RequestParser& parser, const http::Response& response, bool keep) {
    ReplyLeft left;
    const bool head = parser.Get().method == "HEAD";
    std::string_view headBytes =
        headInThreadBuffer(response, {parser.Version(), keep, httpDate(), head});
    if (!head && !BodylessStatus(response.status)) left.body = response.body;
    if constexpr (kPlainSocket) {
      error_code ec;
      std::size_t n =
          lowest().write_some(Gather{asio::buffer(headBytes), asio::buffer(left.body)}, ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        left.failed = true;
        return left;
      }
      std::size_t fromHead = std::min(n, headBytes.size());
      headBytes.remove_prefix(fromHead);
      left.body.remove_prefix(n - fromHead);
      if (headBytes.empty() && left.body.empty()) {
        left.done = true;
        return left;
      }
    }
    left.head = std::string(headBytes);
    return left;
  }

  // Sends what the write at once left; true when all of it went.
  asio::awaitable<bool> writeRest(std::string head, std::string_view body) {
    auto [ec, n] = co_await asio::async_write(stream_, Gather{asio::buffer(head), asio::buffer(body)},
                                              asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Tells a client that waits before sending its body to go on; true when it went.
  asio::awaitable<bool> sendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue),
                                              asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Sends the head check's answer; a body still to come is never read, so the connection
  // then ends (after a linger, for the client to read the answer).
  asio::awaitable<bool> answerFromHead(RequestParser& parser, const http::Response& response) {
    const bool keep =
        parser.Done() && parser.KeepAlive() && settings_.keepAlive && !state_->draining;
    const bool head = parser.Get().method == "HEAD";
    std::string reply(headInThreadBuffer(response, {parser.Version(), keep, httpDate(), head}));
    if (!head && !BodylessStatus(response.status)) reply += response.body;
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(reply),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec || closed_) co_return false;
    if (!keep) co_await linger();
    co_return keep;
  }

  // Answers a request that cannot be read (431, 413, 400) and ends the connection.
  asio::awaitable<bool> refuse(const error_code& ec) {
    if (closed_ || quietReadError(ec)) co_return false;
    std::string_view status = "400 Bad Request";
    if (ec == bhttp::error::header_limit)
      status = "431 Request Header Fields Too Large";
    else if (ec == asio::error::no_buffer_space)
      status = "503 Service Unavailable";
    else if (ec == bhttp::error::body_limit)
      status = "413 Request Entity Too Large";
    std::string reply = "HTTP/1.1 ";
    reply.append(status)
        .append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n")
        .append(status);
    arm(deadlineFromNow(settings_.writeTimeout.count() > 0 ? settings_.writeTimeout
                                                           : std::chrono::seconds(10)));
    auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(reply),
                                                asio::as_tuple(asio::use_awaitable));
    if (!wec && !closed_) co_await linger();
    co_return false;
  }

  // Stops sending and discards what the client still sends for a moment, so that it
  // reads our reply instead of a reset.
  asio::awaitable<void> linger() {
    error_code ec;
    lowest().shutdown(asio::socket_base::shutdown_send, ec);
    arm(Clock::now() + kLinger);
    char scratch[4096];
    for (;;) {
      auto [rec, n] = co_await lowest().async_read_some(asio::buffer(scratch),
                                                        asio::as_tuple(asio::use_awaitable));
      if (rec || closed_) break;
    }
  }

  std::optional<Stream> owned_;
  Stream& stream_;
  const http::ServerSettings& settings_;
  const http::Handler& handler_;
  std::shared_ptr<http::ConnectionState> state_;
  std::string remote_;
  bool tls_;
  // Bytes read and not parsed yet; plain sockets drop it while idle.
  std::unique_ptr<beast::flat_buffer> buffer_ = std::make_unique<beast::flat_buffer>();
  std::unique_ptr<asio::steady_timer> timer_;  // made once a deadline is set
  http::BodyHold* bodyHold_ = nullptr;         // while a body is read
  std::uint64_t generation_ = 0;
  bool armed_ = false;
  bool idle_ = false;
  bool closed_ = false;
  bool first_ = true;
  std::uint32_t served_ = 0;
  Clock::time_point connected_;
  std::shared_ptr<ConnectionOwner> owner_;  // plain sockets: told once closed
  std::shared_ptr<ConnectionSlot> slot_;
};

}  // namespace

asio::awaitable<void> ServeHttp1(TlsSocket& stream, const http::ServerSettings& settings,
                                 const http::Handler& handler,
                                 std::shared_ptr<http::ConnectionState> state,
                                 std::string remoteAddress, Clock::time_point connected) {
  auto session = std::make_shared<Session<TlsSocket>>(
      stream, settings, handler, std::move(state), std::move(remoteAddress), true);
  co_await session->Run(connected);
}

template <class Socket>
void StartHttp1(Socket socket, const http::ServerSettings& settings, const http::Handler& handler,
                std::shared_ptr<http::ConnectionState> state, std::string remoteAddress,
                Clock::time_point connected, std::shared_ptr<ConnectionOwner> owner,
                std::shared_ptr<ConnectionSlot> slot) {
  auto session = std::make_shared<Session<Socket>>(std::move(socket), settings,
                                                   handler, std::move(state),
                                                   std::move(remoteAddress), std::move(owner),
                                                   std::move(slot));
  session->Start(connected);
}

template void StartHttp1(asio::ip::tcp::socket, const http::ServerSettings&, const http::Handler&,
                         std::shared_ptr<http::ConnectionState>, std::string, Clock::time_point,
                         std::shared_ptr<ConnectionOwner>, std::shared_ptr<ConnectionSlot>);
template void StartHttp1(asio::local::stream_protocol::socket, const http::ServerSettings&,
                         const http::Handler&, std::shared_ptr<http::ConnectionState>, std::string,
                         Clock::time_point, std::shared_ptr<ConnectionOwner>,
                         std::shared_ptr<ConnectionSlot>);

}  // namespace tidewell::platform::httpserver
