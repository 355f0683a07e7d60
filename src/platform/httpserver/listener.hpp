// TCP and Unix stream listeners, optionally behind a connection limiter.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/httpserver/connection_limiter.hpp"

namespace tidewell::platform::httpserver {

using Tcp = boost::asio::ip::tcp;
using Local = boost::asio::local::stream_protocol;

// "host:port", with the host in brackets when it holds a colon (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::int64_t port);

struct AcceptedConnection {
  std::variant<Tcp::socket, Local::socket> socket;
  std::shared_ptr<ConnectionSlot> slot;  // null without a limiter
  std::string remoteAddress;             // "ip:port", "@" for Unix clients
};

class Listener {
 public:
  using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;

  // Listens on TCP. An empty host means every local address; port 0 lets the system
  // choose. Resolving happens here, synchronously (start-up only).
  static std::expected<std::shared_ptr<Listener>, Error> ListenTcp(std::string_view host,
                                                                   std::int64_t port);
  // Listens on a Unix stream socket; an existing file at path is an address-in-use error.
  static std::expected<std::shared_ptr<Listener>, Error> ListenUnix(const std::string& path);

  bool IsUnix() const { return unix_.has_value(); }
  // The bound address: "host:port" for TCP, the socket path for Unix.
  std::string Address() const;
  std::string Host() const;
  std::uint16_t Port() const;

  // Puts a connection limiter with that many slots in front of accept. Before serving.
  void Limit(std::size_t slots);
  std::shared_ptr<ConnectionLimiter> Limiter() const { return limiter_; }

  // The strand that accept and close run on.
  Executor GetExecutor() const { return executor_; }

  // Takes a slot (when limited) and accepts the next connection; nothing once closed.
  // Transient failures are returned as errors; the caller decides to retry. Must run on
  // GetExecutor(). The connection's socket is on a pool context of its own, not a strand.
  boost::asio::awaitable<std::expected<AcceptedConnection, boost::system::error_code>> Accept();

  // Accept loops that may run at once: one per pool thread for TCP, each on a duplicate
  // of the listening descriptor registered with that thread's context, so that every
  // thread takes connections from the kernel's queue; one for Unix.
  unsigned AcceptLoops() const;
  // Where accept loop `loop` runs: its pool thread's context (the strand for Unix).
  boost::asio::any_io_executor LoopExecutor(unsigned loop) const;
  // Accept for loop `loop`, on LoopExecutor(loop); the connection's socket is on that
  // same context, so it is served by the thread that accepted it.
  boost::asio::awaitable<std::expected<AcceptedConnection, boost::system::error_code>> Accept(
      unsigned loop);

  // Closes the socket, releases a waiting accept and removes the Unix socket file.
  // Must run on GetExecutor(); CloseAsync hops there from anywhere.
  Status Close();
  boost::asio::awaitable<Status> CloseAsync();
  bool Closed() const;

 private:
  explicit Listener(Executor ex);

  // A TCP acceptor and its count of connections taken in a row without waiting.
  struct AcceptQueue {
    Tcp::acceptor* acceptor = nullptr;
    int acceptedWithoutWait = 0;
  };
  boost::asio::awaitable<std::expected<AcceptedConnection, boost::system::error_code>> acceptTcp(
      AcceptQueue& queue, boost::asio::any_io_executor connEx);
  // A slot for the next connection (see ConnectionLimiter): at the limit, once a
  // connection waits to be accepted on `acceptor`, the connection that has waited longest
  // for a request is shed to make room. Nothing once closed.
  template <class Acceptor>
  boost::asio::awaitable<std::shared_ptr<ConnectionSlot>> takeSlot(Acceptor& acceptor);

  Executor executor_;
  std::optional<Tcp::acceptor> tcp_;
  std::optional<Local::acceptor> unix_;
  std::string path_;
  Tcp::endpoint endpoint_;
  std::shared_ptr<ConnectionLimiter> limiter_;
  mutable std::mutex mutex_;  // guards closed_ and the making of loop acceptors
  bool closed_ = false;
  // Connections taken from a non-empty queue in a row before a yield. A yield waits
  // behind every handler queued on the thread, so it comes rarely: a burst drains first.
  static constexpr int kAcceptsBeforeYield = 1024;
  AcceptQueue strandQueue_;  // Accept(); on the strand only
  // Accept(loop): made by the loop's first call on its own thread, used only there.
  // Close closes them, on their threads, through the shared pointer (copied under mutex_).
  struct Loop {
    std::shared_ptr<Tcp::acceptor> acceptor;  // made under mutex_ while not closed
    AcceptQueue queue;
  };
  std::vector<Loop> loops_;
};

}  // namespace tidewell::platform::httpserver
