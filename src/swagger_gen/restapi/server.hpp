// The HTTP server record: every server option with its run-time state, and the
// operations that open the listeners, serve them and shut them down.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/http/handler.hpp"
#include "platform/httpserver/http_server.hpp"
#include "platform/httpserver/listener.hpp"
#include "platform/httpserver/one_shot_signal.hpp"
#include "platform/log/log.hpp"

namespace tidewell::restapi {

namespace operations {
class TidewellAPI;
}

using Duration = std::chrono::nanoseconds;
using ListenerPtr = std::shared_ptr<platform::httpserver::Listener>;

// The schemes served when none is enabled explicitly.
inline const std::vector<std::string> defaultSchemes = {"https"};

// Counts running tasks; Serve waits until it drops to zero.
class TaskCounter {
 public:
  void Add();
  void Done();
  void Wait();

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_ = 0;
};

// How the record reaches the registry without depending on it; filled by SetAPI and
// NewServer (server_api.cpp).
struct ApiHooks {
  std::function<void(std::string_view format, const std::vector<std::string>& args)> logger;
  std::function<void()> preServerShutdown;
  std::function<void()> serverShutdown;
  std::function<platform::http::Handler()> defaultHandler;
};

class Server {
 public:
  Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Options (filled by the command line).
  std::vector<std::string> EnabledListeners;
  Duration CleanupTimeout{0};
  Duration GracefulTimeout{0};
  std::int64_t MaxHeaderSize = 0;
  std::int64_t MaxBufferedBodies = 0;  // 0: DefaultBufferedBodies()
  std::string SocketPath;
  ListenerPtr domainSocketL;

  std::string Host;
  std::int64_t Port = 0;
  std::int64_t ListenLimit = 0;
  Duration KeepAlive{0};
  Duration ReadTimeout{0};
  Duration WriteTimeout{0};
  ListenerPtr httpServerL;

  std::string TLSHost;
  std::int64_t TLSPort = 0;
  std::string TLSCertificate;
  std::string TLSCertificateKey;
  std::string TLSCACertificate;
  std::int64_t TLSListenLimit = 0;
  Duration TLSKeepAlive{0};
  Duration TLSReadTimeout{0};
  Duration TLSWriteTimeout{0};
  ListenerPtr httpsServerL;

  // Operations endpoint (opt-in): "host:port" of a plain-HTTP listener for the metrics and
  // the probes; empty: none. Listen opens it after the others (server_operations.cpp).
  std::string MetricsListen;
  ListenerPtr metricsL;
  // What readiness waits for besides the listeners (the queue intake); may be empty.
  std::function<std::vector<std::string>()> readinessConditions;

  // Run-time state.
  operations::TidewellAPI* api = nullptr;
  platform::http::Handler handler;
  // Checked on every request head of the API's listeners (not the operations endpoint's)
  // before the body is read; may answer the request itself. None: every request is read.
  platform::http::HeadCheck headCheck;
  bool hasListeners = false;
  std::shared_ptr<platform::httpserver::OneShotSignal> shutdown;
  std::atomic<std::int32_t> shuttingDown{0};
  bool interrupted = false;
  std::unique_ptr<boost::asio::signal_set> interrupt;
  ApiHooks apiHooks_;

  // Opens the enabled listeners once.
  Status Listen();
  // Serves every enabled listener; blocks until shutdown has completed.
  Status Serve();
  std::expected<ListenerPtr, Error> UnixListener();
  std::expected<ListenerPtr, Error> HTTPListener();
  std::expected<ListenerPtr, Error> TLSListener();

  // These three live in server_api.cpp, beside the registry.
  void ConfigureAPI();
  void SetAPI(operations::TidewellAPI* registry);

  void SetHandler(platform::http::Handler h) { handler = std::move(h); }
  platform::http::Handler GetHandler() const { return handler; }

  template <class... A>
  void Logf(std::string_view format, const A&... args) {
    logf(format, std::vector<std::string>{log::Text(args)...});
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... args) {
    fatalf(format, std::vector<std::string>{log::Text(args)...});
  }

  bool hasScheme(std::string_view scheme) const;
  // Requests the shutdown; only the first call does anything. Safe from any thread.
  Status Shutdown();
  void signalNotify(boost::asio::signal_set& queue);
  boost::asio::awaitable<void> handleInterrupt();
  boost::asio::awaitable<void> handleShutdown(
      std::shared_ptr<TaskCounter> tasks,
      std::vector<std::shared_ptr<platform::httpserver::HttpServer>> servers);

 private:
  void logf(std::string_view format, const std::vector<std::string>& args);
  [[noreturn]] void fatalf(std::string_view format, const std::vector<std::string>& args);
  void startServing(const std::shared_ptr<platform::httpserver::HttpServer>& server,
                    const ListenerPtr& listener, std::string stopLine,
                    const std::shared_ptr<TaskCounter>& tasks);

  // Shuts one server down gracefully by the deadline; a failure is logged and returned.
  boost::asio::awaitable<Status> shutdownServer(platform::httpserver::HttpServer& server,
                                                std::chrono::steady_clock::time_point deadline);

  // The operations endpoint (server_operations.cpp): opened by Listen, started by Serve
  // after the API's servers, shut down after them so that readiness reports the drain.
  Status listenMetrics();
  void serveMetrics(const std::shared_ptr<TaskCounter>& tasks,
                    const platform::http::ServerSettings& settings);
  boost::asio::awaitable<void> shutdownMetrics(std::chrono::steady_clock::time_point deadline);
  std::vector<std::string> unmetConditions() const;

  struct Served {
    std::string scheme;
    ListenerPtr listener;
    std::shared_ptr<platform::httpserver::HttpServer> server;
  };
  std::vector<Served> served_;  // complete before the operations endpoint starts
  std::shared_ptr<platform::httpserver::HttpServer> metricsServer_;
};

// A record with every option zero, the registry, a fresh shutdown signal and a fresh
// interrupt queue (server_api.cpp).
std::unique_ptr<Server> NewServer(operations::TidewellAPI* api);

}  // namespace tidewell::restapi
