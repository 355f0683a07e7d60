// The server record's operations endpoint: an opt-in plain-HTTP listener on the same pool
// and HTTP server as the API, serving the metrics and the probes.

#include "pkg/metrics/metrics.hpp"
#include "pkg/metrics/operations_endpoint.hpp"
#include "swagger_gen/restapi/server.hpp"

namespace tidewell::restapi {
namespace hs = platform::httpserver;

// Without an address metricsL stays null, which is how serveMetrics knows that there is no
// endpoint to start.
Status Server::listenMetrics() {
  if (MetricsListen.empty()) return {};
  auto address = metrics::ParseListenAddress(MetricsListen);
  if (!address) return std::unexpected(address.error());
  auto l = hs::Listener::ListenTcp(address->host, address->port);
  if (!l) return Fail("metrics.listen: " + l.error().message);
  metricsL = *l;
  return {};
}

// An empty list means ready. During a drain with the HTTP listener closed it holds "shutting down"
// and "listener http: not serving", followed by whatever readinessConditions adds.
std::vector<std::string> Server::unmetConditions() const {
  std::vector<std::string> unmet;
  if (shuttingDown.load()) unmet.emplace_back("shutting down");
  for (const auto& s : served_)
    if (s.listener->Closed()) unmet.push_back("listener " + s.scheme + ": not serving");
  if (readinessConditions)
    for (auto& condition : readinessConditions()) unmet.push_back(std::move(condition));
  return unmet;
}

void Server::serveMetrics(const std::shared_ptr<TaskCounter>& tasks,
                          const platform::http::ServerSettings& settings) {
  if (!metricsL) return;
  for (const auto& s : served_) {
    // Serve records only unix, http and https, so the last branch can stand for https.
    const auto label = s.scheme == "unix"   ? metrics::Listener::Unix
                       : s.scheme == "http" ? metrics::Listener::Http
                                            : metrics::Listener::Https;
    // The callback holds a weak pointer so that the metrics registration does not keep a stopped
    // server alive; once the server is gone it reports 0.
    metrics::WatchOpenConnections(label, [weak = std::weak_ptr(s.server)] {
      auto server = weak.lock();
      return server ? server->OpenConnections() : 0;
    });
  }
  if (ListenLimit > 0) metricsL->Limit(static_cast<std::size_t>(ListenLimit));
  metricsServer_ = std::make_shared<hs::HttpServer>(
      settings, metrics::OperationsHandler([this] { return unmetConditions(); }));
  const std::string url = "http://" + metricsL->Address();
  // Counted before the start, as in Serve, so that the stop callback's Done always has its Add.
  tasks->Add();
  Logf("Serving metrics at %s", url);
  startServing(metricsServer_, metricsL, "Stopped serving metrics at " + url, tasks);
}

boost::asio::awaitable<void> Server::shutdownMetrics(
    std::chrono::steady_clock::time_point deadline) {
  // Null when no endpoint was started. The status is dropped because shutdownServer has already
  // logged a failure.
  if (metricsServer_) co_await shutdownServer(*metricsServer_, deadline);
}

}  // namespace tidewell::restapi
