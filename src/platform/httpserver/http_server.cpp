#include "platform/httpserver/http_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "platform/http2/http2_session.hpp"
#include "platform/httpserver/http1_session.hpp"
#include "platform/httpserver/tls_config.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/memory.hpp"

namespace tidewell::platform::httpserver {
namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Accept failures that cannot heal: the listener is gone.
bool permanentAcceptError(const error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
         ec == asio::error::not_socket || ec == asio::error::operation_aborted;
}

// Open connections of every server in the process, and the most since memory was last
// given back. The allocator keeps what a crowd of connections freed (5,000 pending TLS
// handshakes leave some 450 MB behind; 500 connections with 1 MB headers, 80 MB). Once
// most of a crowd of at least kCrowd connections has gone, and resident memory has grown
// by more than kCrowdGrowth since the crowd began, the freed memory is returned to the
// system. Steady traffic never forms such a drop, so this stays rare.
constexpr std::size_t kCrowd = 64;
constexpr std::int64_t kCrowdGrowth = 64 << 20;
struct ConnectionCrowd {
  std::mutex mutex;  // guards the fields below
  std::size_t open = 0;
  std::size_t peak = 0;
  std::int64_t residentBefore = -1;  // when the crowd began; -1: not read yet
};
ConnectionCrowd& crowd() {
  static ConnectionCrowd* c = new ConnectionCrowd();  // lives as long as the process
  return *c;
}

// Resident memory of the process in bytes; -1 when unknown.
std::int64_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long long size = 0, resident = -1;
  int read = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (read != 2) return -1;
  return resident * static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
}

void connectionOpened() {
  auto& c = crowd();
  std::lock_guard lock(c.mutex);
  c.peak = std::max(c.peak, ++c.open);
  // The first connection of the process reads where memory stands; later crowds count
  // from where the last one left it.
  if (c.residentBefore < 0) c.residentBefore = residentBytes();
}

void connectionClosed() {
  auto& c = crowd();
  std::int64_t before = -1;
  {
    std::lock_guard lock(c.mutex);
    --c.open;
    if (c.peak < kCrowd || c.open > c.peak / 4) return;
    c.peak = c.open;
    before = c.residentBefore;
  }
  std::int64_t resident = residentBytes();
  if (before >= 0 && resident - before > kCrowdGrowth) {
    platform::ReturnFreedMemory();
    resident = residentBytes();
  }
  std::lock_guard lock(c.mutex);
  c.residentBefore = resident;
}

std::chrono::nanoseconds handshakeTimeout(const http::ServerSettings& s) {
  return s.readTimeout.count() > 0 ? s.readTimeout
                                   : std::chrono::nanoseconds(kDefaultHandshakeTimeout);
}

}  // namespace

HttpServer::HttpServer(http::ServerSettings settings, http::Handler handler,
                       std::shared_ptr<asio::ssl::context> tls)
    : settings_(settings), handler_(std::move(handler)), tls_(std::move(tls)) {}

void HttpServer::Start(std::shared_ptr<Listener> listener, std::function<void(Status)> done) {
  auto ex = listener->GetExecutor();
  // The completion holds the server, so a caller may drop its handle once shut down.
  asio::co_spawn(ex, Serve(std::move(listener)),
                 [self = shared_from_this(), done = std::move(done)](std::exception_ptr e,
                                                                      Status r) {
                   if (e) r = Fail("http: serving stopped by an internal error");
                   done(std::move(r));
                 });
}

asio::awaitable<Status> HttpServer::Serve(std::shared_ptr<Listener> listener) {
  {
    std::lock_guard lock(mutex_);
    if (shuttingDown_) co_return Status{};
    listeners_.push_back(listener);
  }
  // Every pool thread accepts for itself, and serves what it accepted. Each loop holds the
  // server from its creation: a loop may first run after the last outside handle is gone.
  auto self = shared_from_this();
  using Loop = decltype(asio::co_spawn(listener->LoopExecutor(0), acceptLoop(self, listener, 0),
                                       asio::deferred));
  std::vector<Loop> loops;
  for (unsigned i = 0; i < listener->AcceptLoops(); ++i)
    loops.push_back(asio::co_spawn(listener->LoopExecutor(i), acceptLoop(self, listener, i),
                                   asio::deferred));
  auto [order, errors, results] =
      co_await asio::experimental::make_parallel_group(std::move(loops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  for (auto& r : results)
    if (!r) co_return std::move(r);
  co_return Status{};
}

asio::awaitable<Status> HttpServer::acceptLoop(std::shared_ptr<HttpServer> self,
                                               std::shared_ptr<Listener> listener, unsigned loop) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto accepted = co_await listener->Accept(loop);
    if (!accepted) {
      if (listener->Closed()) co_return Status{};
      const error_code& ec = accepted.error();
      if (permanentAcceptError(ec))
        co_return Fail("accept " + listener->Address() + ": " + ec.message());
      // Out of descriptors or memory, or an aborted handshake: wait and try again.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      log::StdPrintf("http: Accept error: %s; retrying in %sms", ec.message(),
                     std::to_string(backoff.count()));
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto ex = std::visit([](auto& s) { return s.get_executor(); }, accepted->socket);
    asio::co_spawn(ex, self->serveConnection(self, std::move(*accepted)), asio::detached);
  }
}

// self keeps the server (settings, handler) alive for as long as the connection lasts.
asio::awaitable<void> HttpServer::serveConnection(std::shared_ptr<HttpServer> self,
                                                  AcceptedConnection conn) {
  auto connected = Clock::now();
  auto state = std::make_shared<http::ConnectionState>();
  auto ex = co_await asio::this_coro::executor;
  if (!track(state, ex)) co_return;  // shutting down: drop it
  if (conn.slot) conn.slot->Attach(state, ex);
  std::string remote = conn.remoteAddress;
  if (!tls_ || std::holds_alternative<Local::socket>(conn.socket)) {
    // The session owns a plain socket and reports back once it has closed it.
    std::shared_ptr<ConnectionOwner> owner(self, static_cast<ConnectionOwner*>(this));
    std::visit(
        [&](auto& socket) {
          StartHttp1(std::move(socket), settings_, handler_, state, remote, connected, owner,
                     std::move(conn.slot));
        },
        conn.socket);
    co_return;
  }
  try {
    co_await serveTls(std::get<Tcp::socket>(conn.socket), state, remote, connected);
  } catch (const std::exception& e) {
    log::StdPrintf("http: connection from %s failed: %s", remote, e.what());
  }
  untrack(state);
  if (conn.slot) conn.slot->Release();
}

asio::awaitable<void> HttpServer::serveTls(Tcp::socket& tcp,
                                           std::shared_ptr<http::ConnectionState> state,
                                           const std::string& remote, Clock::time_point connected) {
  auto ex = tcp.get_executor();
  // A client that never completes the handshake must not keep its slot.
  auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(handshakeTimeout(settings_));
  // Nothing of TLS is set up before the client's first bytes arrive: a silent connection
  // costs its socket only, where a TLS stream with its buffers takes some 85 kB.
  asio::steady_timer quiet(ex, deadline);
  quiet.async_wait([&tcp](error_code ec) {
    error_code ignored;
    if (!ec) tcp.close(ignored);
  });
  // Until then the connection may be shed, or closed by a shutdown: wake runs on ex, as
  // this coroutine does, and touches the socket only while the wait lasts.
  auto waiting = std::make_shared<bool>(true);
  state->wake = [ex, waiting, socket = &tcp] {
    asio::post(ex, [waiting, socket] {
      error_code ignored;
      if (*waiting) socket->close(ignored);
    });
  };
  state->waitingSince = http::ConnectionState::Now();
  auto [wec] = co_await tcp.async_wait(Tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  *waiting = false;
  state->waitingSince = 0;
  quiet.cancel();
  if (wec || !tcp.is_open()) {
    log::StdPrintf("http: TLS handshake error from %s: %s", remote,
                   wec ? wec.message() : std::string("timed out"));
    co_return;
  }

  auto stream = std::make_shared<http2::TlsStream>(std::move(tcp), *tls_);
  asio::steady_timer guard(ex, deadline);
  guard.async_wait([weak = std::weak_ptr(stream)](error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) {
      error_code ignored;
      s->lowest_layer().close(ignored);
    }
  });
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
  guard.cancel();
  if (ec) {
    log::StdPrintf("http: TLS handshake error from %s: %s", remote, ec.message());
  } else if (NegotiatedProtocol(stream->native_handle()) == "h2") {
    co_await http2::ServeHttp2(stream, handler_, settings_, state, remote);
  } else {
    co_await ServeHttp1(*stream, settings_, handler_, state, remote, connected);
  }
  error_code ignored;
  stream->lowest_layer().close(ignored);
}

bool HttpServer::track(const std::shared_ptr<http::ConnectionState>& state,
                       asio::any_io_executor ex) {
  {
    std::lock_guard lock(mutex_);
    if (shuttingDown_) return false;
    connections_.emplace(state.get(), Tracked{state, std::move(ex)});
  }
  connectionOpened();
  return true;
}

void HttpServer::untrack(const std::shared_ptr<http::ConnectionState>& state) {
  {
    std::lock_guard lock(mutex_);
    connections_.erase(state.get());
  }
  connectionClosed();
}

void HttpServer::ConnectionClosed(const std::shared_ptr<http::ConnectionState>& state,
                                  std::shared_ptr<ConnectionSlot> slot) {
  untrack(state);
  if (slot) slot->Release();
}

bool HttpServer::AnyConnectionActive() const {
  std::lock_guard lock(mutex_);
  for (const auto& [_, t] : connections_)
    if (t.state->activeRequests > 0) return true;
  return false;
}

std::size_t HttpServer::OpenConnections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

asio::awaitable<Status> HttpServer::Shutdown(Clock::time_point deadline) {
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<Tracked> connections;
  {
    std::lock_guard lock(mutex_);
    shuttingDown_ = true;
    listeners = listeners_;
    for (auto& [_, t] : connections_) connections.push_back(t);
  }
  Status closed;  // the first listener that failed to close, if any
  for (auto& l : listeners)
    if (auto c = co_await l->CloseAsync(); !c && closed) closed = std::move(c);
  // Idle connections close at once, busy ones after their response.
  for (auto& c : connections) {
    c.state->draining = true;
    asio::post(c.executor, [s = c.state] {
      if (s->wake) s->wake();
    });
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::milliseconds interval{1};
  for (;;) {
    if (OpenConnections() == 0) co_return closed;
    auto now = Clock::now();
    if (now >= deadline) {
      // Idle connections have been told to close; only an active one fails the deadline.
      if (!AnyConnectionActive() || !closed) co_return closed;
      co_return Fail(kDeadlineExceeded);
    }
    timer.expires_at(std::min(now + interval, deadline));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    interval = std::min(interval * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace tidewell::platform::httpserver
