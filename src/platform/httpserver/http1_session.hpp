// One HTTP/1.1 connection: requests read whole, handed to the handler, answered in order.
// The same template serves plain TCP, TLS and Unix stream sockets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "platform/http/handler.hpp"
#include "platform/http/server_settings.hpp"

namespace tidewell::platform::httpserver {

// Serves the connection until the peer closes it, keep-alive ends it, a timeout or an
// error closes it, or draining finds it idle. The stream must be bound to a strand.
// Installs state->wake and state->forceClose.
template <class Stream>
boost::asio::awaitable<void> ServeHttp1(Stream& stream, const http::ServerSettings& settings,
                                        const http::Handler& handler,
                                        std::shared_ptr<http::ConnectionState> state,
                                        std::string remoteAddress, bool tls,
                                        std::chrono::steady_clock::time_point connected);

extern template boost::asio::awaitable<void> ServeHttp1(boost::asio::ip::tcp::socket&,
                                                        const http::ServerSettings&,
                                                        const http::Handler&,
                                                        std::shared_ptr<http::ConnectionState>,
                                                        std::string, bool,
                                                        std::chrono::steady_clock::time_point);
extern template boost::asio::awaitable<void> ServeHttp1(
    boost::asio::local::stream_protocol::socket&, const http::ServerSettings&, const http::Handler&,
    std::shared_ptr<http::ConnectionState>, std::string, bool,
    std::chrono::steady_clock::time_point);
extern template boost::asio::awaitable<void> ServeHttp1(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>&, const http::ServerSettings&,
    const http::Handler&, std::shared_ptr<http::ConnectionState>, std::string, bool,
    std::chrono::steady_clock::time_point);

}  // namespace tidewell::platform::httpserver
