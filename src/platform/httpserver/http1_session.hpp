// One HTTP/1.1 connection: requests read whole, handed to the handler, answered in order.
// One template serves plain TCP, TLS and Unix stream sockets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/handler.hpp"
#include "platform/http/server_settings.hpp"

namespace tidewell::platform::httpserver {

// Serves a TLS connection until the peer closes it, keep-alive ends it, a timeout or an
// error closes it, or draining finds it idle. The stream must be bound to a strand.
// Installs state->wake and state->forceClose.
using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

boost::asio::awaitable<void> ServeHttp1(TlsSocket& stream, const http::ServerSettings& settings,
                                        const http::Handler& handler,
                                        std::shared_ptr<http::ConnectionState> state,
                                        std::string remoteAddress,
                                        std::chrono::steady_clock::time_point connected);

// Serves a plain TCP or Unix connection the same way, without a coroutine of its own
// while it waits for a request; the session owns the socket and calls onClosed once,
// after it has closed it. Call on the socket's strand.
template <class Socket>
void StartHttp1(Socket socket, const http::ServerSettings& settings, const http::Handler& handler,
                std::shared_ptr<http::ConnectionState> state, std::string remoteAddress,
                std::chrono::steady_clock::time_point connected, std::function<void()> onClosed);

extern template void StartHttp1(boost::asio::ip::tcp::socket, const http::ServerSettings&,
                                const http::Handler&, std::shared_ptr<http::ConnectionState>,
                                std::string, std::chrono::steady_clock::time_point,
                                std::function<void()>);
extern template void StartHttp1(boost::asio::local::stream_protocol::socket,
                                const http::ServerSettings&, const http::Handler&,
                                std::shared_ptr<http::ConnectionState>, std::string,
                                std::chrono::steady_clock::time_point, std::function<void()>);

}  // namespace tidewell::platform::httpserver
