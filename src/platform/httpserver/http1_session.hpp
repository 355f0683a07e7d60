// One HTTP/1.1 connection: requests read whole, handed to the handler, answered in order.
// One template serves plain TCP, TLS and Unix stream sockets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "platform/http/handler.hpp"
#include "platform/http/server_settings.hpp"
#include "platform/http/tls_stream.hpp"
#include "platform/httpserver/connection_limiter.hpp"

namespace tidewell::platform::httpserver {

// Serves a TLS connection until the peer closes it, keep-alive ends it, a timeout or an
// error closes it, or draining finds it idle. The stream must be bound to a strand.
// Installs state->wake.
using TlsSocket = http::TlsStream;

boost::asio::awaitable<void> ServeHttp1(TlsSocket& stream, const http::ServerSettings& settings,
                                        const http::Handler& handler,
                                        std::shared_ptr<http::ConnectionState> state,
                                        std::string remoteAddress,
                                        std::chrono::steady_clock::time_point connected);

// Told once that a plain connection has closed, with what it held.
class ConnectionOwner {
 public:
  virtual void ConnectionClosed(const std::shared_ptr<http::ConnectionState>& state,
                                std::shared_ptr<ConnectionSlot> slot) = 0;

 protected:
  ~ConnectionOwner() = default;
};

// Serves a plain TCP or Unix connection the same way, without a coroutine of its own
// while it waits for a request; the session owns the socket and tells the owner once it
// has closed it. The owner is kept alive until then. Call on the socket's executor, which
// must serialise it: a strand, or the context of one pool thread (as the listeners give).
template <class Socket>
void StartHttp1(Socket socket, const http::ServerSettings& settings, const http::Handler& handler,
                std::shared_ptr<http::ConnectionState> state, std::string remoteAddress,
                std::chrono::steady_clock::time_point connected,
                std::shared_ptr<ConnectionOwner> owner, std::shared_ptr<ConnectionSlot> slot);

extern template void StartHttp1(boost::asio::ip::tcp::socket, const http::ServerSettings&,
                                const http::Handler&, std::shared_ptr<http::ConnectionState>,
                                std::string, std::chrono::steady_clock::time_point,
                                std::shared_ptr<ConnectionOwner>, std::shared_ptr<ConnectionSlot>);
extern template void StartHttp1(boost::asio::local::stream_protocol::socket,
                                const http::ServerSettings&, const http::Handler&,
                                std::shared_ptr<http::ConnectionState>, std::string,
                                std::chrono::steady_clock::time_point,
                                std::shared_ptr<ConnectionOwner>, std::shared_ptr<ConnectionSlot>);

}  // namespace tidewell::platform::httpserver
