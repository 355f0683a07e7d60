// HTTP/2 over an established TLS connection (ALPN "h2"), driven by nghttp2.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/handler.hpp"

namespace tidewell::platform::http {

// Settings of one server, shared by its HTTP/1.1 and HTTP/2 connections.
// A zero duration means no limit.
struct ServerSettings {
  std::int64_t maxHeaderSize = 1000000;  // request line + header fields, bytes
  std::chrono::nanoseconds readTimeout{0};   // whole request, body included
  std::chrono::nanoseconds writeTimeout{0};  // end of request header to end of response
  std::chrono::nanoseconds idleTimeout{0};   // wait for the next request; 0: readTimeout
  bool keepAlive = true;                     // HTTP/1.1 persistent connections
  std::size_t maxBodySize = 16 * 1024 * 1024;
};

// What the server knows of one open connection; shared by the connection's session and
// the server's graceful shutdown.
struct ConnectionState {
  // The session keeps this > 0 while it has requests in progress (reading a request
  // after its first byte, running the handler, writing the response). 0 means idle.
  std::atomic<int> activeRequests{0};
  // Set by the server when its graceful shutdown begins. The session then takes no new
  // request: HTTP/1.1 closes after the response in progress (or at once when idle);
  // HTTP/2 sends GOAWAY, finishes the open streams and closes.
  std::atomic<bool> draining{false};
  // Installed by the session; called by the server (from any thread) when draining
  // begins or when the connection must be closed at once. The session posts the work
  // onto its own executor.
  std::function<void()> wake;
  std::function<void()> forceClose;
};

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Serves one HTTP/2 connection until the peer closes it, a protocol error ends it, or
// draining has finished. The TLS handshake is done and "h2" was negotiated.
// Requests are handed to the handler concurrently (one coroutine per stream).
boost::asio::awaitable<void> ServeHttp2(std::shared_ptr<TlsStream> stream, Handler handler,
                                        ServerSettings settings,
                                        std::shared_ptr<ConnectionState> state,
                                        std::string remoteAddress);

}  // namespace tidewell::platform::http
