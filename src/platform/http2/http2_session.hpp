// HTTP/2 over an established connection, driven by nghttp2: TLS after ALPN "h2" for the
// server, a Unix stream socket for tests and fuzzing (a socketpair fed with bytes held in
// memory).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <string>

#include "platform/http/handler.hpp"
#include "platform/http/server_settings.hpp"
#include "platform/http/tls_stream.hpp"

namespace tidewell::platform::http2 {

using TlsStream = http::TlsStream;
using LocalStream = boost::asio::local::stream_protocol::socket;

// Serves one HTTP/2 connection until the peer closes it, a protocol error ends it, or
// draining has finished. Over TLS the handshake is done and "h2" was negotiated; requests
// are marked tls then. Requests are handed to the handler concurrently (one coroutine per
// stream). Stream is TlsStream or LocalStream.
template <class Stream>
boost::asio::awaitable<void> ServeHttp2(std::shared_ptr<Stream> stream, http::Handler handler,
                                        http::ServerSettings settings,
                                        std::shared_ptr<http::ConnectionState> state,
                                        std::string remoteAddress);

extern template boost::asio::awaitable<void> ServeHttp2(std::shared_ptr<TlsStream>, http::Handler,
                                                        http::ServerSettings,
                                                        std::shared_ptr<http::ConnectionState>,
                                                        std::string);
extern template boost::asio::awaitable<void> ServeHttp2(std::shared_ptr<LocalStream>, http::Handler,
                                                        http::ServerSettings,
                                                        std::shared_ptr<http::ConnectionState>,
                                                        std::string);

}  // namespace tidewell::platform::http2
