// HTTP/2 over an established TLS connection (ALPN "h2"), driven by nghttp2.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <string>

#include "platform/http/handler.hpp"
#include "platform/http/server_settings.hpp"

namespace tidewell::platform::http {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Serves one HTTP/2 connection until the peer closes it, a protocol error ends it, or
// draining has finished. The TLS handshake is done and "h2" was negotiated.
// Requests are handed to the handler concurrently (one coroutine per stream).
boost::asio::awaitable<void> ServeHttp2(std::shared_ptr<TlsStream> stream, Handler handler,
                                        ServerSettings settings,
                                        std::shared_ptr<ConnectionState> state,
                                        std::string remoteAddress);

}  // namespace tidewell::platform::http
