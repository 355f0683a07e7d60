// One HTTP server: serves the connections of one listener with one handler, and shuts
// down gracefully within a deadline.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/server_settings.hpp"
#include "platform/httpserver/http1_session.hpp"
#include "platform/httpserver/listener.hpp"

namespace tidewell::platform::httpserver {

// The text of a graceful shutdown that ran out of time.
inline constexpr char kDeadlineExceeded[] = "context deadline exceeded";

// How long a TLS handshake may take when the server has no read timeout.
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};

class HttpServer : public std::enable_shared_from_this<HttpServer>, private ConnectionOwner {
 public:
  // With a TLS context the server speaks HTTPS (HTTP/2 when ALPN agrees on "h2").
  HttpServer(http::ServerSettings settings, http::Handler handler,
             std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

  // Serves on the listener until the listener is closed, with one accept loop per pool
  // thread (see Listener::AcceptLoops). Succeeds when the server was shut down; otherwise
  // fails with what stopped the first loop that failed. Runs on the listener's strand.
  boost::asio::awaitable<Status> Serve(std::shared_ptr<Listener> listener);

  // Starts Serve on the pool; done gets its result.
  void Start(std::shared_ptr<Listener> listener, std::function<void(Status)> done);

  // Closes the listeners, closes idle connections, and waits until every connection has
  // closed or the deadline has passed; at the deadline it fails (kDeadlineExceeded) only
  // when a connection is still active. A failure to close a listener is returned too.
  boost::asio::awaitable<Status> Shutdown(std::chrono::steady_clock::time_point deadline);

  std::size_t OpenConnections() const;
  // True while some connection has a request in progress.
  bool AnyConnectionActive() const;
  const http::ServerSettings& Settings() const { return settings_; }

 private:
  void ConnectionClosed(const std::shared_ptr<http::ConnectionState>& state,
                        std::shared_ptr<ConnectionSlot> slot) override;

  struct Tracked {
    std::shared_ptr<http::ConnectionState> state;
    boost::asio::any_io_executor executor;
  };

  boost::asio::awaitable<Status> acceptLoop(std::shared_ptr<HttpServer> self,
                                            std::shared_ptr<Listener> listener, unsigned loop);
  boost::asio::awaitable<void> serveConnection(std::shared_ptr<HttpServer> self,
                                               AcceptedConnection conn);
  // TLS: the handshake, then HTTP/2 or HTTP/1.1 as ALPN decided.
  boost::asio::awaitable<void> serveTls(Tcp::socket& tcp,
                                        std::shared_ptr<http::ConnectionState> state,
                                        const std::string& remote,
                                        std::chrono::steady_clock::time_point connected);
  bool track(const std::shared_ptr<http::ConnectionState>& state, boost::asio::any_io_executor ex);
  void untrack(const std::shared_ptr<http::ConnectionState>& state);

  http::ServerSettings settings_;
  http::Handler handler_;
  std::shared_ptr<boost::asio::ssl::context> tls_;

  mutable std::mutex mutex_;  // guards the fields below
  bool shuttingDown_ = false;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::unordered_map<http::ConnectionState*, Tracked> connections_;
};

}  // namespace tidewell::platform::httpserver
