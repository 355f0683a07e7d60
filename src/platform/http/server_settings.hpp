// Settings and shared state of the HTTP server's connections, used by the HTTP/1.1 and
// HTTP/2 sessions alike.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>

#include "platform/http/body_budget.hpp"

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
  // Request bodies buffered by the process, shared by its servers; none: no bound beyond
  // maxBodySize per request. HTTP/1.1 bodies count from their first byte until their
  // exchange ends.
  std::shared_ptr<BodyBudget> bodyBudget;
  HeadCheck headCheck;  // none: every request goes to the handler
};

// The bytes a request's header (request line and fields) may take as the sessions count
// them: the configured size (1,000,000 when unset) and 4 kB of room for buffering.
inline std::uint32_t HeaderLimit(const ServerSettings& s) {
  constexpr std::int64_t kUnset = 1000000;
  constexpr std::int64_t kSlack = 4096;
  std::int64_t limit = (s.maxHeaderSize > 0 ? s.maxHeaderSize : kUnset) + kSlack;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(limit, std::numeric_limits<std::uint32_t>::max()));
}

// How long a connection may wait for its next request: the idle limit, or the read limit
// when there is none (zero: no limit).
inline std::chrono::nanoseconds IdleTimeout(const ServerSettings& s) {
  return s.idleTimeout.count() > 0 ? s.idleTimeout : s.readTimeout;
}

// What the server knows of one open connection; shared by the connection's session and
// the server's graceful shutdown.
struct ConnectionState {
  // waitingSince's value for now.
  static std::int64_t Now() {
    return std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // The session keeps this > 0 while it has requests in progress (reading a request
  // after its first byte, running the handler, writing the response). 0 means idle.
  std::atomic<int> activeRequests{0};
  // Set by the server when its graceful shutdown begins. The session then takes no new
  // request: HTTP/1.1 closes after the response in progress (or at once when idle);
  // HTTP/2 sends GOAWAY, finishes the open streams and closes.
  std::atomic<bool> draining{false};
  // While the connection waits for a request with nothing of one read (an HTTP/1.1
  // connection between requests, a TLS connection before its handshake): when it began
  // to wait, in steady-clock ticks; 0 otherwise. Set by the session on its executor. At
  // a listener's connection limit the connection waiting longest is closed, through
  // wake, to make room for a new one.
  std::atomic<std::int64_t> waitingSince{0};
  // Installed by the session; called (from any thread) when draining begins or a
  // waiting connection is shed (wake: the connection closes if it waits for a request),
  // and, by HTTP/2 sessions only, when the connection must be closed at once. The session
  // posts the work onto its own executor.
  std::function<void()> wake;
  std::function<void()> forceClose;
};

}  // namespace tidewell::platform::http
