// One nghttp2 server session per connection. nghttp2 owns the framing state; this file
// feeds it the bytes read from the TLS stream, writes out what it produces, and turns its
// callbacks into Requests for the Handler and Responses for the peer.
//
// Threading: everything of one connection runs on its strand: the reading loop, the
// writing loop, timers, wake/forceClose, and the handlers, one coroutine per stream. The
// streams of a connection are served concurrently (a handler that waits holds up no
// other), and handing a request over or an answer back costs no hop between threads.
//
// Stream state comes from a per-connection pool: the connection owns its streams, and a
// finished one is kept, storage and all, for the next request. A connection that has had
// no open stream for a while (up to kRestAfter) and nothing left to send rests: it keeps
// one spare stream, and nghttp2's frame buffer goes back to the system (see
// session_memory.hpp).
//
// Limits: a header block over the limit is answered 431 and a body over maxBodySize 413
// (at once when content-length announces it); the rest of such an upload is dropped, and
// the stream reset with NO_ERROR if the client is still sending a second later. A single
// field over nghttp2's own HPACK limit (64 KiB) ends the connection with COMPRESSION_ERROR:
// the decoder state is lost with it, so no answer on that stream is possible.
//
// Header budget: the decoded header fields the open streams of a connection hold count
// against kHeaderBudgetInLimits header limits; a stream whose fields would pass it is
// refused (REFUSED_STREAM), and a client refused again and again is told to calm down.
//
// Work one connection may start: a stream counts against the concurrent-stream limit from
// its HEADERS until nghttp2 has closed it and its handler has ended, whichever is later;
// so a stream the client resets while its handler runs still counts. Streams beyond the
// limit are refused (REFUSED_STREAM), also once the client has acknowledged the limit;
// a client that keeps running into the limit gets GOAWAY(ENHANCE_YOUR_CALM), as does one
// that sends a few header blocks over the header limit. The connection ends only when its handlers have (unless it
// is forced closed). A reset does not cancel its handler.
//
// Body budget: request bodies are held until their handler ends. The connection-level
// flow-control window is given back only then (stream windows at once, the per-request
// cap does the rest), so the bodies one connection holds stay within the connection
// window: twice maxBodySize, as nghttp2 announces given-back window in halves. Should
// incomplete bodies of several streams use up the window, the newest of them is refused
// (REFUSED_STREAM, safe to retry) so that the others can complete.
//
// Timeouts:
// - idle: no open stream for idleTimeout (readTimeout when 0) → GOAWAY, then close;
// - read: a stream whose request (headers and body) is not complete readTimeout after
//   its first HEADERS frame is reset with CANCEL;
// - write: a stream not finished writeTimeout after its request header is reset with
//   CANCEL (a handler still running is left to finish; its answer is dropped); a single
//   socket write that takes longer than writeTimeout closes the connection (the peer is
//   not reading).
#include "platform/http2/http2_session.hpp"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "platform/http2/session_memory.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"

namespace tidewell::platform::http2 {

using http::ConnectionState;
using http::Handler;
using http::Request;
using http::Response;
using http::ServerSettings;

namespace {

namespace asio = boost::asio;
// The executor that serialises a connection: a strand, or an executor that is one already.
using Strand = asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr std::uint32_t kMaxConcurrentStreams = 250;
// nghttp2 ends the whole connection when a stream passes the limit it announced; refusing
// that stream alone keeps the others. So nghttp2 is given no limit of its own, and the
// limit the peer sees is written into our first SETTINGS frame as it leaves.
constexpr std::uint32_t kNoStreamLimit = 0xffffffffu;
// Header blocks over the header limit before the connection is told to calm down: each
// one costs decoding up to the limit, however little the client sent for it.
constexpr int kMaxOversizedHeaderBlocks = 3;
// Decoded header bytes the open streams of one connection may hold together, in header
// limits: a client that fills it opens further streams only to see them refused
// (REFUSED_STREAM), and after this many refusals it is told to calm down.
constexpr std::int64_t kHeaderBudgetInLimits = 4;
constexpr int kMaxHeaderBudgetRefusals = 16;
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 8 << 20;  // without a body cap
// Streams refused for the concurrent-stream limit before the connection is told to calm
// down: a client that counts its streams runs into the limit only by resetting streams
// whose handlers still run.
constexpr int kMaxRefusedStreams = 250;
// Connection window below which the client is taken to be stalled on the body budget.
constexpr int kStallMargin = 16384;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kKeptWriteBuffer = 4096;
// Header limit: name + value + 32 per field (as SETTINGS_MAX_HEADER_LIST_SIZE counts),
// against the same limit the HTTP/1.1 sessions apply (http::HeaderLimit).
constexpr std::int64_t kFieldOverhead = 32;
// A connection without streams rests (gives back its frame buffer and spare streams)
// within this long.
constexpr auto kRestAfter = std::chrono::seconds(1);
// How long the shutdown notice may stay unanswered before the final GOAWAY.
constexpr auto kShutdownNoticeWait = std::chrono::seconds(1);
// How long the rest of an upload is read and dropped after an early answer (413, 431).
// Clients that are still sending then get RST_STREAM(NO_ERROR); resetting at once makes
// some of them lose the answer.
constexpr auto kEarlyReplyGrace = std::chrono::seconds(1);
// How long the closing TLS exchange may take.
constexpr auto kCloseWait = std::chrono::seconds(2);
// How long input is dropped after the last frames before the socket is closed.
constexpr auto kDrainWait = std::chrono::milliseconds(500);

// Fields that mean something only on an HTTP/1.1 connection and are malformed in HTTP/2.
bool connectionSpecific(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" ||
         lowerName == "proxy-connection" || lowerName == "transfer-encoding" ||
         lowerName == "upgrade" || lowerName == "te" || lowerName == "content-length";
}

// nghttp2 is C: no exception may pass through it.
template <class F>
int noThrow(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return static_cast<int>(NGHTTP2_ERR_CALLBACK_FAILURE);
  }
}

std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The session's executor: a socket's strand as it is (the Unix listener hands out sockets on one),
// else a strand over the socket's executor (TCP sockets arrive on their pool thread's context).
Strand serialised(const asio::any_io_executor& executor) {
  if (executor.target<asio::strand<asio::io_context::executor_type>>() ||
      executor.target<asio::strand<asio::any_io_executor>>())
    return executor;
  return asio::make_strand(executor);
}

// Wakes one coroutine waiting on the strand; a notification without a waiter is kept.
class Signal {
 public:
  explicit Signal(const Strand& strand) : timer_(strand, Clock::time_point::max()) {}
  void Notify() {
    pending_ = true;
    timer_.cancel();
  }
  void Clear() { pending_ = false; }
  asio::awaitable<void> Wait() {
    if (!pending_) {
      error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

// One request/response exchange.
struct Stream {
  static constexpr std::size_t kNotLive = std::numeric_limits<std::size_t>::max();
  // Bodies above this are not kept for the next exchange of a reused stream.
  static constexpr std::size_t kKeptBodyCapacity = 16 * 1024;

  std::int32_t id = 0;
  Request request;
  Response response;
  std::int64_t headerBytes = 0;
  std::int64_t budgetedHeaderBytes = 0;  // of the connection's header budget
  bool headersTooLarge = false;
  bool bodyTooLarge = false;
  bool requestDone = false;  // END_STREAM received
  bool answered = false;     // a response or a reset has been submitted
  bool closed = false;       // nghttp2 has closed the stream
  bool handlerRunning = false;
  std::size_t heldBytes = 0;  // body bytes whose connection window is not given back
  std::optional<http::BodyHold> bodyHold;  // the body in the process's budget
  std::size_t bodyOffset = 0;
  std::size_t slot = kNotLive;  // index in the connection's live streams
  std::optional<asio::steady_timer> readTimer, writeTimer;

  void CancelTimers() {
    if (readTimer) readTimer->cancel();
    if (writeTimer) writeTimer->cancel();
  }

  // Makes the stream ready for a new exchange; what was allocated is kept where small.
  void Reuse(std::int32_t streamId, const std::string& remote, bool tls) {
    id = streamId;
    request.method.clear();
    request.target.clear();
    request.headers.clear();
    request.contentLength.reset();
    request.body.clear();
    request.remoteAddress.assign(remote);
    request.protocol.assign("HTTP/2.0");
    request.tls = tls;
    response.status = 200;
    response.headers.clear();
    response.body.clear();
    if (response.body.capacity() > kKeptBodyCapacity) response.body.shrink_to_fit();
    headerBytes = budgetedHeaderBytes = 0;
    headersTooLarge = bodyTooLarge = requestDone = answered = closed = handlerRunning = false;
    heldBytes = 0;
    bodyOffset = 0;
    bodyHold.reset();
  }
};

template <class S>
class Session : public std::enable_shared_from_this<Session<S>> {
 public:
  Session(std::shared_ptr<S> stream, Handler handler, ServerSettings settings,
          std::shared_ptr<ConnectionState> state, std::string remoteAddress)
      : stream_(std::move(stream)),
        handler_(std::move(handler)),
        settings_(settings),
        state_(std::move(state)),
        remote_(std::move(remoteAddress)),
        strand_(serialised(stream_->get_executor())),
        wakeWriter_(strand_),
        readFinished_(strand_),
        writerIdle_(strand_),
        handlersDone_(strand_),
        idleTimer_(strand_),
        restTimer_(strand_),
        drainTimer_(strand_) {}

  ~Session() {
    if (session_) nghttp2_session_del(session_);
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Strand& GetStrand() const { return strand_; }

  asio::awaitable<void> Run();

 private:
  // Set-up and the two loops.
  bool init();
  void installHooks();
  asio::awaitable<void> readLoop();
  asio::awaitable<bool> writeLoop();
  asio::awaitable<bool> writeAll(const std::string& bytes);
  void announceStreamLimit(std::string& out);
  asio::awaitable<void> closeConnection(bool graceful);
  asio::awaitable<void> drainInput();
  // Whether TLS holds input not handed out yet (decrypted, or still encrypted in its
  // buffer): then a read completes without the socket becoming readable.
  bool inputBuffered() {
    if constexpr (kTls) {
      SSL* ssl = stream_->native_handle();
      return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0 ||
             SSL_has_pending(ssl) == 1;
    } else {
      return false;
    }
  }
  // The byte stream under TLS, or the stream itself.
  auto& rawStream() {
    if constexpr (kTls)
      return stream_->next_layer();
    else
      return *stream_;
  }
  void abortConnection();
  void teardown();

  // Streams. nghttp2 keeps the Stream of an open stream as its user data.
  Stream* find(std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }
  void openStream(std::int32_t id);
  void headersComplete(Stream& st);
  void requestComplete(Stream& st);
  void dispatch(Stream& st);
  void onHandlerDone(Stream& st, std::exception_ptr error);
  void submitResponse(Stream& st);
  void replyEarly(Stream& st, int status, std::string_view text);
  void resetStream(Stream& st, std::uint32_t code);
  void closeStream(std::int32_t id);
  void forget(Stream& st);
  void dropSpareStreams();
  // Header budget.
  std::int64_t headerBudget() const { return kHeaderBudgetInLimits * headerLimit(); }
  void dropHeaders(Stream& st);
  // Body budget.
  bool budgeted() const {
    return settings_.maxBodySize > 0 &&
           settings_.maxBodySize <= static_cast<std::size_t>(kMaxWindow / 2);
  }
  void holdBody(Stream& st, std::size_t len);
  void giveBack(std::int32_t id, std::size_t len);
  void releaseBody(Stream& st);
  void enforceBudget();
  // Refuses the stream for the process's body budget, from any thread.
  std::function<void()> bodyShedder(std::int32_t id) {
    return [weak = this->weak_from_this(), strand = strand_, id] {
      asio::post(strand, [weak, id] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        Stream* st = self->find(id);
        if (!st || st->requestDone || st->answered) return;
        log::StdPrintf("http2: refusing a stream from %s: buffered request bodies over their budget",
                       self->remote_);
        self->releaseBody(*st);
        self->resetStream(*st, NGHTTP2_REFUSED_STREAM);
      });
    };
  }
  void startTimer(std::optional<asio::steady_timer>& timer, std::chrono::nanoseconds after,
                  std::int32_t id, bool read);

  // Connection timers and draining.
  std::int64_t headerLimit() const { return http::HeaderLimit(settings_); }
  bool bodyTooLarge(std::uint64_t size) const {
    return settings_.maxBodySize > 0 && size > settings_.maxBodySize;
  }
  std::chrono::nanoseconds idleTimeout() const { return http::IdleTimeout(settings_); }
  void armIdleTimer();
  void armRest();
  void cancelIdleTimer() {
    ++idleGeneration_;
    idleTimer_.cancel();
  }
  void onWake();
  void sendFinalGoaway();
  // Ends the connection with GOAWAY(ENHANCE_YOUR_CALM) once the current input stops.
  void calmDown(const char* reason) {
    calmDown_ = true;
    calmReason_ = reason;
  }

  // nghttp2 callbacks.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLen, const std::uint8_t* value, std::size_t valueLen,
                      std::uint8_t flags, void* self);
  static int onDataChunk(nghttp2_session*, std::uint8_t flags, std::int32_t id,
                         const std::uint8_t* data, std::size_t len, void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int error, void* self);
  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* self);
  static ssize_t readBody(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void* self);

  static constexpr bool kTls = std::is_same_v<S, TlsStream>;
  std::shared_ptr<S> stream_;
  Handler handler_;
  ServerSettings settings_;
  std::shared_ptr<ConnectionState> state_;
  std::string remote_;
  Strand strand_;
  SessionMemory memory_;  // outlives session_
  nghttp2_session* session_ = nullptr;

  static constexpr std::int64_t kMaxWindow = std::numeric_limits<std::int32_t>::max();

  // Every stream that counts against the concurrent-stream limit (see the top), in no
  // order; the pool owns all streams of the connection, spare_ holds the unused ones.
  std::vector<Stream*> live_;
  std::vector<std::unique_ptr<Stream>> pool_;
  std::vector<Stream*> spare_;
  std::string loweredNames_;  // response header names lowered for nghttp2
  int handlersRunning_ = 0;
  int refusedStreams_ = 0;
  int oversizedHeaderBlocks_ = 0;
  std::int64_t budgetedHeaderBytes_ = 0;  // decoded header bytes the live streams hold
  int headerBudgetRefusals_ = 0;
  bool calmDown_ = false;  // GOAWAY(ENHANCE_YOUR_CALM), reading no further input
  const char* calmReason_ = "";
  bool streamLimitAnnounced_ = false;
  bool forced_ = false;
  std::size_t heldBodyBytes_ = 0;
  Signal wakeWriter_;
  Signal readFinished_;
  Signal writerIdle_;  // the writer has sent all it had, or has ended
  Signal handlersDone_;
  asio::steady_timer idleTimer_;
  std::uint64_t idleGeneration_ = 0;
  asio::steady_timer restTimer_;
  bool restArmed_ = false;
  bool restDue_ = false;  // for the writer, once it has nothing to send
  asio::steady_timer drainTimer_;
  bool drainStarted_ = false;
  bool finalGoawaySent_ = false;
  bool readDone_ = false;
  bool closed_ = false;
};

// ---- set-up -------------------------------------------------------------------------

template <class S>
bool Session<S>::init() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Session::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &Session::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Session::onDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Session::onFrameRecv);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, &Session::onFrameNotSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Session::onStreamClose);
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(cb);
    return false;
  }
  if (budgeted()) nghttp2_option_set_no_auto_window_update(options, 1);
  int rv = memory_.NewServerSession(&session_, cb, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }

  std::vector<nghttp2_settings_entry> iv{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kNoStreamLimit},  // see announceStreamLimit
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
  };
  iv.push_back({NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(headerLimit())});
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size()) != 0) return false;
  // nghttp2 announces given-back window once half the window is due, so a window of
  // twice the cap lets one body of the cap arrive whatever is still unannounced.
  std::int32_t window = budgeted()
                            ? static_cast<std::int32_t>(std::min<std::int64_t>(
                                  2 * static_cast<std::int64_t>(settings_.maxBodySize), kMaxWindow))
                            : kConnectionWindow;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, window);
  return true;
}

template <class S>
void Session<S>::installHooks() {
  std::weak_ptr<Session> weak = this->weak_from_this();
  state_->wake = [weak, strand = strand_] {
    asio::post(strand, [weak] {
      if (auto self = weak.lock()) self->onWake();
    });
  };
  state_->forceClose = [weak, strand = strand_] {
    asio::post(strand, [weak] {
      if (auto self = weak.lock()) self->abortConnection();
    });
  };
}

template <class S>
asio::awaitable<void> Session<S>::Run() {
  if (!init()) {
    log::StdPrintf("http2: cannot start a session for %s", remote_);
    error_code ec;
    stream_->lowest_layer().close(ec);
    co_return;
  }
  installHooks();
  armIdleTimer();
  armRest();
  if (state_->draining) onWake();

  asio::co_spawn(
      strand_, readLoop(),
      asio::bind_executor(strand_, [self = this->shared_from_this()](std::exception_ptr) {
        self->readDone_ = true;
        self->readFinished_.Notify();
        self->wakeWriter_.Notify();
      }));
  bool graceful = co_await writeLoop();
  writerIdle_.Notify();
  co_await closeConnection(graceful);
  // Handlers still running keep the connection (and its slot) until they end.
  while (handlersRunning_ > 0 && !forced_) co_await handlersDone_.Wait();
  teardown();
}

// ---- reading and writing -------------------------------------------------------------

// An idle connection holds no read buffer: with nothing buffered in TLS, the loop waits
// for the socket to become readable before it takes one.
template <class S>
asio::awaitable<void> Session<S>::readLoop() {
  std::unique_ptr<std::uint8_t[]> buf;
  while (!closed_ && nghttp2_session_want_read(session_)) {
    error_code ec;
    if (!buf && !inputBuffered()) {
      co_await rawStream().async_wait(asio::socket_base::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec || closed_) co_return;
    }
    if (!buf) buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);
    std::size_t n = co_await stream_->async_read_some(
        asio::buffer(buf.get(), kReadChunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) co_return;
    for (std::size_t used = 0; used < n;) {
      auto rv = nghttp2_session_mem_recv(session_, buf.get() + used, n - used);
      if (calmDown_) {
        log::StdPrintf("http2: closing connection from %s: %s", remote_, calmReason_);
        nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
        wakeWriter_.Notify();
        co_return;
      }
      if (rv < 0) {
        log::StdPrintf("http2: closing connection from %s: %s", remote_,
                       nghttp2_strerror(static_cast<int>(rv)));
        nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
        wakeWriter_.Notify();
        co_return;
      }
      used += static_cast<std::size_t>(rv);
      wakeWriter_.Notify();
      if (used < n) {
        // Paused for an early answer (see onHeader): it goes out before the rest is read.
        writerIdle_.Clear();
        co_await writerIdle_.Wait();
        if (closed_) co_return;
      }
    }
    // A shorter read took what there was: the buffer goes until more arrives.
    if (n < kReadChunk && !inputBuffered()) buf.reset();
  }
}

// Returns true when nghttp2 has finished with the connection, false when it was lost.
template <class S>
asio::awaitable<bool> Session<S>::writeLoop() {
  std::string out;
  for (;;) {
    if (closed_) co_return false;
    out.clear();
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        log::StdPrintf("http2: closing connection from %s: %s", remote_,
                       nghttp2_strerror(static_cast<int>(n)));
        co_return false;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      if (!streamLimitAnnounced_) announceStreamLimit(out);
      if (!co_await writeAll(out)) co_return false;
      if (live_.empty()) armRest();  // what was written touched the frame buffer again
      continue;
    }
    writerIdle_.Notify();
    // Nothing to send: a batch buffer that grew is not kept while the connection rests,
    // nor, once no stream has been open for a while, nghttp2's frame buffer and all spare
    // streams but one.
    if (out.capacity() > kKeptWriteBuffer) std::string().swap(out);
    if (restDue_) {
      restDue_ = false;
      if (live_.empty()) {
        memory_.Rest();
        dropSpareStreams();
      }
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))
      co_return true;
    if (readDone_) co_return false;
    co_await wakeWriter_.Wait();
  }
}

// The first bytes out are our SETTINGS frame (see kNoStreamLimit): the concurrent-stream
// entry carries our own limit to the peer.
template <class S>
void Session<S>::announceStreamLimit(std::string& out) {
  streamLimitAnnounced_ = true;
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(out[i])); };
  if (out.size() < 9 || out[3] != NGHTTP2_SETTINGS) return;
  std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
  if (out.size() < 9 + length) return;
  for (std::size_t at = 9; at + 6 <= 9 + length; at += 6) {
    if ((byte(at) << 8 | byte(at + 1)) != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
    for (int i = 0; i < 4; ++i)
      out[at + 2 + i] = static_cast<char>(kMaxConcurrentStreams >> (8 * (3 - i)));
  }
}

template <class S>
asio::awaitable<bool> Session<S>::writeAll(const std::string& bytes) {
  std::optional<asio::steady_timer> guard;
  if (settings_.writeTimeout.count() > 0) {
    guard.emplace(strand_, settings_.writeTimeout);
    guard->async_wait([weak = this->weak_from_this()](error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->abortConnection();
    });
  }
  error_code ec;
  co_await asio::async_write(*stream_, asio::buffer(bytes),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (guard) guard->cancel();
  co_return !ec && !closed_;
}

template <class S>
asio::awaitable<void> Session<S>::closeConnection(bool graceful) {
  cancelIdleTimer();
  restTimer_.cancel();
  drainTimer_.cancel();
  error_code ec;
  if (graceful && !closed_) {
    // Stop reading, then end the TLS session properly so that the peer sees the
    // last frames followed by a clean close.
    closed_ = true;
    stream_->lowest_layer().cancel(ec);
    while (!readDone_) co_await readFinished_.Wait();
    asio::steady_timer guard(strand_, kCloseWait);
    guard.async_wait([stream = stream_](error_code e) {
      error_code ignored;
      if (!e) stream->lowest_layer().close(ignored);
    });
    if constexpr (kTls)
      co_await stream_->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    guard.cancel();
    co_await drainInput();
  }
  closed_ = true;
  stream_->lowest_layer().close(ec);
  while (!readDone_) co_await readFinished_.Wait();
}

// Closing a socket with unread input resets the connection, and the reset destroys what
// is still on its way to the peer (a final GOAWAY, say). So after our last frames the
// sending side is shut and whatever the peer still sends is dropped, until it closes or
// for a moment at most.
template <class S>
asio::awaitable<void> Session<S>::drainInput() {
  error_code ec;
  auto& socket = rawStream();
  socket.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer guard(strand_, kDrainWait);
  guard.async_wait([stream = stream_](error_code e) {
    error_code ignored;
    if (!e) stream->lowest_layer().close(ignored);
  });
  std::array<char, 4096> scratch;
  while (!ec)
    co_await socket.async_read_some(asio::buffer(scratch),
                                    asio::redirect_error(asio::use_awaitable, ec));
  guard.cancel();
}

// Also cuts a closing TLS exchange short.
template <class S>
void Session<S>::abortConnection() {
  closed_ = true;
  forced_ = true;
  handlersDone_.Notify();
  error_code ec;
  stream_->lowest_layer().close(ec);
  wakeWriter_.Notify();
}

template <class S>
void Session<S>::teardown() {
  closed_ = true;
  // Handlers still running (a forced close) keep their streams: the pool lives on.
  for (Stream* st : live_) {
    st->closed = true;
    st->CancelTimers();
    st->slot = Stream::kNotLive;
    state_->activeRequests.fetch_sub(1);
  }
  live_.clear();
}

// ---- streams -------------------------------------------------------------------------

template <class S>
void Session<S>::openStream(std::int32_t id) {
  if (live_.size() >= kMaxConcurrentStreams) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    if (++refusedStreams_ > kMaxRefusedStreams) calmDown("too many refused streams");
    wakeWriter_.Notify();
    return;
  }
  Stream* st = nullptr;
  if (spare_.empty()) {
    st = pool_.emplace_back(std::make_unique<Stream>()).get();
  } else {
    st = spare_.back();
    spare_.pop_back();
  }
  st->Reuse(id, remote_, kTls);
  st->slot = live_.size();
  live_.push_back(st);
  nghttp2_session_set_stream_user_data(session_, id, st);
  state_->activeRequests.fetch_add(1);
  cancelIdleTimer();
  if (settings_.readTimeout.count() > 0)
    startTimer(st->readTimer, settings_.readTimeout, id, /*read=*/true);
}

template <class S>
void Session<S>::startTimer(std::optional<asio::steady_timer>& timer,
                            std::chrono::nanoseconds after, std::int32_t id, bool read) {
  if (!timer) timer.emplace(strand_);
  timer->expires_after(after);
  timer->async_wait([weak = this->weak_from_this(), id, read](error_code ec) {
    auto self = weak.lock();
    if (!self || ec || self->closed_) return;
    Stream* st = self->find(id);
    if (!st || st->closed) return;
    if (read && st->requestDone) return;
    // After an early answer only the rest of the upload is cut off: no error.
    self->resetStream(*st, st->answered && read ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
  });
}

template <class S>
void Session<S>::headersComplete(Stream& st) {
  if (settings_.writeTimeout.count() > 0)
    startTimer(st.writeTimer, settings_.writeTimeout, st.id, /*read=*/false);
  if (st.headersTooLarge) {
    replyEarly(st, 431, "431 Request Header Fields Too Large");
  } else if (st.request.contentLength && bodyTooLarge(*st.request.contentLength)) {
    replyEarly(st, 413, "413 Request Entity Too Large");
  } else if (settings_.headCheck && settings_.headCheck(st.request, st.response)) {
    submitResponse(st);  // the rest of the stream is dropped, as after replyEarly
    if (!st.requestDone) startTimer(st.readTimer, kEarlyReplyGrace, st.id, /*read=*/true);
  }
}

template <class S>
void Session<S>::requestComplete(Stream& st) {
  st.requestDone = true;
  if (st.bodyHold) st.bodyHold->Complete();
  if (st.readTimer) st.readTimer->cancel();
  if (st.answered) return;
  dispatch(st);
}

// The handler's coroutine runs on the strand and completes there. The session is kept
// alive until then: a forced close does not wait for handlers, and the stream stays in
// the pool for as long.
template <class S>
void Session<S>::dispatch(Stream& st) {
  st.handlerRunning = true;
  ++handlersRunning_;
  std::optional<asio::awaitable<void>> work;
  try {
    work.emplace(handler_(st.request, st.response));
  } catch (...) {
    onHandlerDone(st, std::current_exception());
    return;
  }
  asio::co_spawn(strand_, std::move(*work),
                 [self = this->shared_from_this(), st = &st](std::exception_ptr e) {
                   self->onHandlerDone(*st, std::move(e));
                 });
}

template <class S>
void Session<S>::onHandlerDone(Stream& st, std::exception_ptr error) {
  st.handlerRunning = false;
  --handlersRunning_;
  handlersDone_.Notify();
  releaseBody(st);
  if (closed_ || st.closed || st.answered) {
    if (st.closed) forget(st);
    return;
  }
  if (!error) {
    // What the handler logged is on file before its reply leaves.
    log::FlushThisThread();
    try {
      submitResponse(st);
      return;
    } catch (...) {
      error = std::current_exception();
    }
  }
  log::StdPrintf("http2: handler failed serving %s: %s", remote_, exceptionText(error));
  resetStream(st, NGHTTP2_INTERNAL_ERROR);
}

template <class S>
void Session<S>::submitResponse(Stream& st) {
  st.answered = true;
  const Response& r = st.response;
  const bool head = st.request.method == "HEAD";
  const bool noBody = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);

  // The fields go to nghttp2 as views of the response; only names that are not lower case
  // yet are written out once, into a buffer reserved up front so that the views hold.
  std::size_t namesLength = 0;
  for (const auto& field : r.headers) namesLength += field.first.size();
  loweredNames_.clear();
  loweredNames_.reserve(namesLength);
  constexpr std::size_t kInlineFields = 16;
  std::array<nghttp2_nv, kInlineFields> inlineFields;
  std::vector<nghttp2_nv> manyFields;
  nghttp2_nv* nva = inlineFields.data();
  if (r.headers.size() + 2 > kInlineFields) {
    manyFields.resize(r.headers.size() + 2);
    nva = manyFields.data();
  }
  std::size_t count = 0;
  auto add = [&](std::string_view name, std::string_view value) {
    nva[count++] = {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  std::array<char, 16> statusText;
  auto statusEnd = std::to_chars(statusText.data(), statusText.data() + statusText.size(),
                                 r.status).ptr;
  add(":status", std::string_view(statusText.data(), statusEnd));
  std::optional<std::string_view> declaredLength;
  for (const auto& [name, value] : r.headers) {
    std::string_view lower = name;
    if (text::HasUpper(name)) {
      std::size_t at = loweredNames_.size();
      for (char c : name) loweredNames_.push_back(text::ToLower(c));
      lower = std::string_view(loweredNames_).substr(at, name.size());
    }
    if (lower.empty() || lower.front() == ':') continue;
    if (!nghttp2_check_header_name(reinterpret_cast<const std::uint8_t*>(lower.data()),
                                   lower.size()) ||
        !nghttp2_check_header_value(reinterpret_cast<const std::uint8_t*>(value.data()),
                                    value.size()))
      continue;  // would make the whole response malformed
    if (lower == "content-length") declaredLength = value;
    if (connectionSpecific(lower)) continue;
    add(lower, value);
  }
  std::array<char, 24> lengthText;
  auto bodyLength = [&] {
    auto end = std::to_chars(lengthText.data(), lengthText.data() + lengthText.size(),
                             r.body.size()).ptr;
    return std::string_view(lengthText.data(), end);
  };
  if (head) {
    if (declaredLength)
      add("content-length", *declaredLength);
    else if (!r.body.empty())
      add("content-length", bodyLength());
  } else if (!noBody) {
    add("content-length", bodyLength());
  }

  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = &Session::readBody;
  const bool withBody = !head && !noBody && !r.body.empty();
  st.bodyOffset = 0;
  int rv = nghttp2_submit_response(session_, st.id, nva, count,
                                   withBody ? &provider : nullptr);
  if (rv != 0) {
    log::StdPrintf("http2: cannot answer a request from %s: %s", remote_, nghttp2_strerror(rv));
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
  }
  wakeWriter_.Notify();
}

template <class S>
void Session<S>::replyEarly(Stream& st, int status, std::string_view text) {
  if (st.answered) return;
  dropHeaders(st);
  releaseBody(st);
  st.response = Response{};
  st.response.status = status;
  st.response.SetHeader("content-type", "text/plain; charset=utf-8");
  st.response.body = std::string(text);
  submitResponse(st);
  // The client may still be sending; what it sends is dropped, for a little while.
  if (!st.requestDone) startTimer(st.readTimer, kEarlyReplyGrace, st.id, /*read=*/true);
}

template <class S>
void Session<S>::resetStream(Stream& st, std::uint32_t code) {
  st.answered = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, code);
  wakeWriter_.Notify();
}

template <class S>
void Session<S>::closeStream(std::int32_t id) {
  Stream* st = find(id);
  if (!st) return;
  st->closed = true;
  st->CancelTimers();
  if (st->handlerRunning) return;  // counts until its handler ends
  releaseBody(*st);
  forget(*st);
}

// The stream no longer counts and goes back to the pool.
template <class S>
void Session<S>::forget(Stream& st) {
  if (st.slot == Stream::kNotLive) return;
  dropHeaders(st);
  live_[st.slot] = live_.back();
  live_[st.slot]->slot = st.slot;
  live_.pop_back();
  st.slot = Stream::kNotLive;
  spare_.push_back(&st);
  state_->activeRequests.fetch_sub(1);
  if (live_.empty()) {
    armIdleTimer();
    armRest();
  }
}

// Streams of a burst that has passed are not kept while the connection rests; one stays
// for the next request.
template <class S>
void Session<S>::dropSpareStreams() {
  constexpr std::size_t kKept = 1;
  if (spare_.size() <= kKept) return;
  std::vector<Stream*> dropped(spare_.begin() + kKept, spare_.end());
  spare_.resize(kKept);
  std::ranges::sort(dropped);
  std::erase_if(pool_, [&](const std::unique_ptr<Stream>& st) {
    return std::ranges::binary_search(dropped, st.get());
  });
  pool_.shrink_to_fit();
  spare_.shrink_to_fit();
  live_.shrink_to_fit();
}

template <class S>
void Session<S>::dropHeaders(Stream& st) {
  st.request.headers.clear();
  budgetedHeaderBytes_ -= st.budgetedHeaderBytes;
  st.budgetedHeaderBytes = 0;
}

// ---- body budget ---------------------------------------------------------------------

template <class S>
void Session<S>::holdBody(Stream& st, std::size_t len) {
  if (!budgeted()) return;
  st.heldBytes += len;
  heldBodyBytes_ += len;
  nghttp2_session_consume_stream(session_, st.id, len);
}

template <class S>
void Session<S>::giveBack(std::int32_t id, std::size_t len) {
  if (budgeted()) nghttp2_session_consume(session_, id, len);
}

template <class S>
void Session<S>::releaseBody(Stream& st) {
  st.request.body.clear();
  st.request.body.shrink_to_fit();
  st.bodyHold.reset();
  if (st.heldBytes == 0) return;
  nghttp2_session_consume_connection(session_, st.heldBytes);
  heldBodyBytes_ -= st.heldBytes;
  st.heldBytes = 0;
  wakeWriter_.Notify();
}

// Refuses the newest incomplete upload while the client has no connection window left
// and more than one upload waits for window: the oldest can then complete.
template <class S>
void Session<S>::enforceBudget() {
  while (budgeted() && nghttp2_session_get_local_window_size(session_) < kStallMargin) {
    Stream* newest = nullptr;
    int incomplete = 0;
    for (Stream* st : live_) {
      if (st->requestDone || st->answered || st->heldBytes == 0) continue;
      ++incomplete;
      if (!newest || st->id > newest->id) newest = st;
    }
    if (incomplete < 2) return;
    releaseBody(*newest);
    resetStream(*newest, NGHTTP2_REFUSED_STREAM);
  }
}

// ---- connection timers and draining --------------------------------------------------

template <class S>
void Session<S>::armIdleTimer() {
  auto timeout = idleTimeout();
  if (timeout.count() <= 0 || closed_) return;
  std::uint64_t generation = ++idleGeneration_;
  idleTimer_.expires_after(timeout);
  idleTimer_.async_wait([weak = this->weak_from_this(), generation](error_code ec) {
    auto self = weak.lock();
    if (!self || ec || self->closed_ || generation != self->idleGeneration_ ||
        !self->live_.empty())
      return;
    nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
    self->wakeWriter_.Notify();
  });
}

// The connection rests once no stream is open when the timer fires: the writer then gives
// back what it holds for streams (see writeLoop). One timer at a time, so a connection that
// is busy pays for at most one wait per kRestAfter.
template <class S>
void Session<S>::armRest() {
  if (restArmed_ || closed_) return;
  restArmed_ = true;
  restTimer_.expires_after(kRestAfter);
  restTimer_.async_wait([weak = this->weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->restArmed_ = false;
    if (ec || self->closed_ || !self->live_.empty()) return;
    self->restDue_ = true;
    self->wakeWriter_.Notify();
  });
}

template <class S>
void Session<S>::onWake() {
  if (closed_ || drainStarted_ || !state_->draining) return;
  drainStarted_ = true;
  // The notice tells the client to open no more streams; the final GOAWAY follows once a
  // PING has made the round trip (or after a short wait), so streams the client opened
  // meanwhile are still served.
  nghttp2_submit_shutdown_notice(session_);
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  drainTimer_.expires_after(kShutdownNoticeWait);
  drainTimer_.async_wait([weak = this->weak_from_this()](error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->sendFinalGoaway();
  });
  wakeWriter_.Notify();
}

template <class S>
void Session<S>::sendFinalGoaway() {
  if (closed_ || finalGoawaySent_) return;
  finalGoawaySent_ = true;
  drainTimer_.cancel();
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  wakeWriter_.Notify();
}

// ---- nghttp2 callbacks ---------------------------------------------------------------

template <class S>
int Session<S>::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  return noThrow([&] {
    auto* session = static_cast<Session*>(self);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
      session->openStream(frame->hd.stream_id);
    // Nothing more of this input is read (see readLoop).
    return session->calmDown_ ? static_cast<int>(NGHTTP2_ERR_CALLBACK_FAILURE) : 0;
  });
}

template <class S>
int Session<S>::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t nameLen, const std::uint8_t* value, std::size_t valueLen,
                         std::uint8_t, void* selfPtr) {
  return noThrow([&] {
    auto* self = static_cast<Session*>(selfPtr);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
      return 0;  // trailers are not passed on
    Stream* st = self->find(frame->hd.stream_id);
    if (!st) return 0;
    if (st->headersTooLarge) {
      // Its 431 has gone out: the rest of the block is skipped, the stream reset.
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
      return static_cast<int>(NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);
    }
    std::string_view n(reinterpret_cast<const char*>(name), nameLen);
    std::string_view v(reinterpret_cast<const char*>(value), valueLen);

    st->headerBytes += static_cast<std::int64_t>(nameLen + valueLen) + kFieldOverhead;
    if (st->headerBytes > self->headerLimit()) {
      // Answered 431 at once: reading pauses until the answer has gone out, then the
      // rest of the block is skipped (nghttp2 only keeps its table in step) and the
      // stream reset. A client that keeps sending such blocks is cut off.
      st->headersTooLarge = true;
      self->dropHeaders(*st);
      st->request.headers.shrink_to_fit();
      if (++self->oversizedHeaderBlocks_ >= kMaxOversizedHeaderBlocks) {
        self->calmDown("header blocks over the limit");
        return static_cast<int>(NGHTTP2_ERR_CALLBACK_FAILURE);
      }
      self->headersComplete(*st);
      return static_cast<int>(NGHTTP2_ERR_PAUSE);
    }
    const std::int64_t fieldBytes = static_cast<std::int64_t>(nameLen + valueLen) + kFieldOverhead;
    if (self->budgetedHeaderBytes_ + fieldBytes > self->headerBudget()) {
      // The other open streams hold the budget: this one is refused, safe to retry, and
      // the rest of its block skipped.
      self->dropHeaders(*st);
      self->resetStream(*st, NGHTTP2_REFUSED_STREAM);
      if (++self->headerBudgetRefusals_ > kMaxHeaderBudgetRefusals) {
        self->calmDown("header memory of open streams over the budget, again and again");
        return static_cast<int>(NGHTTP2_ERR_CALLBACK_FAILURE);
      }
      return static_cast<int>(NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);
    }
    st->budgetedHeaderBytes += fieldBytes;
    self->budgetedHeaderBytes_ += fieldBytes;

    if (!n.empty() && n.front() == ':') {
      if (n == ":method")
        st->request.method = v;
      else if (n == ":path")
        st->request.target = v;
      return 0;
    }
    if (n == "content-length") {
      std::uint64_t length = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
      if (ec == std::errc() && end == v.data() + v.size()) st->request.contentLength = length;
    }
    st->request.headers.emplace_back(std::string(n), std::string(v));
    return 0;
  });
}

template <class S>
int Session<S>::onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                            const std::uint8_t* data, std::size_t len, void* selfPtr) {
  return noThrow([&] {
    auto* self = static_cast<Session*>(selfPtr);
    Stream* st = self->find(id);
    if (!st || st->answered || st->bodyTooLarge || st->closed) {
      self->giveBack(id, len);
      return 0;
    }
    if (self->bodyTooLarge(st->request.body.size() + len)) {
      st->bodyTooLarge = true;
      self->giveBack(id, len);
      self->replyEarly(*st, 413, "413 Request Entity Too Large");
      return 0;
    }
    st->request.body.append(reinterpret_cast<const char*>(data), len);
    if (self->settings_.bodyBudget) {
      if (!st->bodyHold) st->bodyHold.emplace(self->settings_.bodyBudget, self->bodyShedder(id));
      if (!st->bodyHold->Resize(st->request.body.capacity())) {
        self->giveBack(id, len);
        self->replyEarly(*st, 503, "503 Service Unavailable");
        return 0;
      }
    }
    self->holdBody(*st, len);
    self->enforceBudget();
    return 0;
  });
}

template <class S>
int Session<S>::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* selfPtr) {
  return noThrow([&] {
    auto* self = static_cast<Session*>(selfPtr);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA: {
        Stream* st = self->find(frame->hd.stream_id);
        if (!st) break;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
          self->headersComplete(*st);
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self->requestComplete(*st);
        break;
      }
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && self->drainStarted_) self->sendFinalGoaway();
        break;
      default:
        break;
    }
    return 0;
  });
}

template <class S>
int Session<S>::onFrameNotSend(nghttp2_session* session, const nghttp2_frame* frame, int, void*) {
  // A response header block that cannot go out (too large for the peer, for instance).
  if (frame->hd.type == NGHTTP2_HEADERS)
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_INTERNAL_ERROR);
  return 0;
}

template <class S>
int Session<S>::onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* self) {
  return noThrow([&] {
    static_cast<Session*>(self)->closeStream(id);
    return 0;
  });
}

template <class S>
ssize_t Session<S>::readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* st = static_cast<Stream*>(source->ptr);
  const std::string& body = st->response.body;
  std::size_t n = std::min(length, body.size() - st->bodyOffset);
  std::memcpy(buf, body.data() + st->bodyOffset, n);
  st->bodyOffset += n;
  if (st->bodyOffset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace

template <class S>
boost::asio::awaitable<void> ServeHttp2(std::shared_ptr<S> stream, Handler handler,
                                        ServerSettings settings,
                                        std::shared_ptr<ConnectionState> state,
                                        std::string remoteAddress) {
  if (!state) state = std::make_shared<ConnectionState>();
  auto session = std::make_shared<Session<S>>(std::move(stream), std::move(handler), settings,
                                              std::move(state), remoteAddress);
  try {
    co_await asio::co_spawn(session->GetStrand(), session->Run(), asio::use_awaitable);
  } catch (const std::exception& e) {
    log::StdPrintf("http2: connection from %s ended: %s", remoteAddress, e.what());
  }
}

template boost::asio::awaitable<void> ServeHttp2(std::shared_ptr<TlsStream>, Handler,
                                                 ServerSettings, std::shared_ptr<ConnectionState>,
                                                 std::string);
template boost::asio::awaitable<void> ServeHttp2(std::shared_ptr<LocalStream>, Handler,
                                                 ServerSettings, std::shared_ptr<ConnectionState>,
                                                 std::string);

}  // namespace tidewell::platform::http2
