/*
 * Runs the service's listeners from opening to graceful stop. Serve opens them through Listen if
 * that has not happened yet, starts an HttpServer for each enabled scheme plus the optional
 * operations endpoint, then blocks on a TaskCounter shared by the stop callbacks and the shutdown
 * coroutine. SIGINT or SIGTERM wakes handleInterrupt, which calls Shutdown; that fires the
 * one-shot signal handleShutdown awaits, and handleShutdown stops the servers against one
 * deadline. The coroutines run on the I/O pool while the thread that called Serve sleeps until the
 * count is back at zero.
 */
#include "swagger_gen/restapi/server.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>

#include "platform/httpserver/tls_config.hpp"
#include "platform/runtime/io_pool.hpp"
#include "platform/runtime/memory.hpp"

namespace tidewell::restapi {
namespace asio = boost::asio;
namespace hs = platform::httpserver;
using Clock = std::chrono::steady_clock;

// Must run before the task it counts is started; otherwise that task's Done could come first and
// Wait could miss it.
void TaskCounter::Add() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void TaskCounter::Done() {
  std::lock_guard lock(mutex_);
  if (--count_ == 0) zero_.notify_all();
}

void TaskCounter::Wait() {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the mutex, so a count already at zero returns at once and a
  // spurious wakeup goes back to sleep.
  zero_.wait(lock, [this] { return count_ == 0; });
}

Server::Server()
    : shutdown(std::make_shared<hs::OneShotSignal>()),
      interrupt(std::make_unique<asio::signal_set>(platform::NextIoContext())) {}

void Server::logf(std::string_view format, const std::vector<std::string>& args) {
  if (apiHooks_.logger) {
    apiHooks_.logger(format, args);
    return;
  }
  log::StdPrint(log::Format(format, args));
}

void Server::fatalf(std::string_view format, const std::vector<std::string>& args) {
  logf(format, args);
  // _exit runs no destructors or atexit handlers, so the log and the stdio buffers are flushed by
  // hand or the fatal message could be lost.
  log::FlushAllThreads();
  std::fflush(nullptr);
  ::_exit(1);
}

bool Server::hasScheme(std::string_view scheme) const {
  // Both branches are const lvalues of the same type here, so the reference binds to the chosen
  // list without a copy.
  const auto& schemes = EnabledListeners.empty() ? defaultSchemes : EnabledListeners;
  for (const auto& s : schemes)
    if (s == scheme) return true;
  return false;
}

Status Server::Listen() {
  if (hasListeners) return {};
  if (hasScheme("https")) {
    // Copied before the HTTP branch below overwrites Host with what its listener reports, so TLS
    // inherits the configured host. Zero means unset for the other TLS options too: with
    // ReadTimeout at 30s and TLSReadTimeout at 0, TLS also gets 30s.
    if (TLSHost.empty()) TLSHost = Host;
    if (TLSListenLimit == 0) TLSListenLimit = ListenLimit;
    if (TLSKeepAlive.count() == 0) TLSKeepAlive = KeepAlive;
    if (TLSReadTimeout.count() == 0) TLSReadTimeout = ReadTimeout;
    if (TLSWriteTimeout.count() == 0) TLSWriteTimeout = WriteTimeout;
  }
  if (hasScheme("unix")) {
    auto l = hs::Listener::ListenUnix(SocketPath);
    if (!l) return std::unexpected(l.error());
    domainSocketL = *l;
  }
  if (hasScheme("http")) {
    auto l = hs::Listener::ListenTcp(Host, Port);
    if (!l) return std::unexpected(l.error());
    // The listener's own host and port replace the configured ones, so a configured port 0 gives
    // way to the port actually bound.
    Host = (*l)->Host();
    Port = (*l)->Port();
    httpServerL = *l;
  }
  if (hasScheme("https")) {
    auto l = hs::Listener::ListenTcp(TLSHost, TLSPort);
    if (!l) return std::unexpected(l.error());
    TLSHost = (*l)->Host();
    TLSPort = (*l)->Port();
    httpsServerL = *l;
  }
  if (auto metrics = listenMetrics(); !metrics) return metrics;
  // Set only once every listener, the metrics one included, is open; from then on Listen returns
  // at once, which lets Serve and the listener getters call it freely.
  hasListeners = true;
  return {};
}

// Opens all enabled listeners, not just this one. The pointer is null without an error when the
// scheme is not enabled; the same holds for the two getters below.
std::expected<ListenerPtr, Error> Server::UnixListener() {
  if (auto listened = Listen(); !listened) return std::unexpected(listened.error());
  return domainSocketL;
}

std::expected<ListenerPtr, Error> Server::HTTPListener() {
  if (auto listened = Listen(); !listened) return std::unexpected(listened.error());
  return httpServerL;
}

std::expected<ListenerPtr, Error> Server::TLSListener() {
  if (auto listened = Listen(); !listened) return std::unexpected(listened.error());
  return httpsServerL;
}

namespace {

// --max-buffered-bodies, or a quarter of the memory the process may use, at most 1 GiB.
std::uint64_t bufferedBodyLimit(std::int64_t flag) {
  if (flag > 0) return static_cast<std::uint64_t>(flag);
  constexpr std::uint64_t kMost = std::uint64_t{1} << 30;
  // With 2 GiB usable the limit is 512 MiB; with 8 GiB the quarter would be 2 GiB, so the 1 GiB
  // cap applies. A result of 0 gives no basis for a quarter and also yields 1 GiB.
  std::uint64_t usable = platform::UsableMemory();
  return usable > 0 ? std::min(usable / 4, kMost) : kMost;
}

platform::http::ServerSettings baseSettings(std::int64_t maxHeaderSize, Duration cleanup) {
  platform::http::ServerSettings s;
  // Zero or a negative size leaves the default that ServerSettings brings; a negative cleanup time
  // below becomes zero.
  if (maxHeaderSize > 0) s.maxHeaderSize = maxHeaderSize;
  s.idleTimeout = cleanup.count() > 0 ? cleanup : Duration(0);
  return s;
}

// The settings of a TCP listener: the base ones and its own timeouts and keep-alive.
platform::http::ServerSettings tcpSettings(std::int64_t maxHeaderSize, Duration cleanup,
                                           Duration readTimeout, Duration writeTimeout,
                                           Duration keepAlive) {
  auto s = baseSettings(maxHeaderSize, cleanup);
  s.readTimeout = readTimeout;
  s.writeTimeout = writeTimeout;
  s.keepAlive = keepAlive.count() > 0;
  return s;
}

}  // namespace

// The callback uses this record after startServing has returned, so the record must live until the
// server has stopped. The shared counter stays alive through the callback's own copy.
void Server::startServing(const std::shared_ptr<hs::HttpServer>& server,
                          const ListenerPtr& listener, std::string stopLine,
                          const std::shared_ptr<TaskCounter>& tasks) {
  server->Start(listener, [this, stopLine = std::move(stopLine), tasks](Status served) {
    // A listener that ends with an error takes the whole process down: Fatalf does not return, so
    // neither the stop line nor Done follows.
    if (!served) Fatalf("%v", served.error().message);
    Logf("%s", stopLine);
    // Comes last, because it may release Serve and the callback must not touch the record after
    // that.
    tasks->Done();
  });
}

Status Server::Serve() {
  if (!hasListeners)
    if (auto listened = Listen(); !listened) return listened;
  if (!handler) {
    if (!api) return Fail("can't create the default handler, as no api is set");
    // A handler set earlier wins; the registry's default is only built when none is there.
    if (apiHooks_.defaultHandler) handler = apiHooks_.defaultHandler();
  }

  auto tasks = std::make_shared<TaskCounter>();
  // The signals are registered before the coroutine starts, so one that arrives in between is
  // queued by the signal set and not lost.
  signalNotify(*interrupt);
  asio::co_spawn(platform::NextIoContext(), handleInterrupt(), asio::detached);

  // One budget for the request bodies of every listener.
  auto bodies =
      std::make_shared<platform::http::BodyBudget>(bufferedBodyLimit(MaxBufferedBodies));
  const auto withBodies = [&](platform::http::ServerSettings s) {
    s.bodyBudget = bodies;
    return s;
  };
  std::vector<std::shared_ptr<hs::HttpServer>> servers;
  // The order matters: the server is recorded in served_ and counted before it starts, since its
  // stop callback may run on another thread at any time afterwards.
  const auto serve = [&](const std::shared_ptr<hs::HttpServer>& srv, const ListenerPtr& listener,
                         const std::string& scheme, const std::string& url) {
    servers.push_back(srv);
    served_.push_back({scheme, listener, srv});
    tasks->Add();
    Logf("Serving Tidewell at %s", url);
    startServing(srv, listener, "Stopped serving Tidewell at " + url, tasks);
  };

  if (hasScheme("unix")) {
    auto settings = withBodies(baseSettings(MaxHeaderSize, CleanupTimeout));
    settings.headCheck = headCheck;
    serve(std::make_shared<hs::HttpServer>(settings, handler), domainSocketL, "unix",
          "unix://" + SocketPath);
  }

  if (hasScheme("http")) {
    auto settings = withBodies(
        tcpSettings(MaxHeaderSize, CleanupTimeout, ReadTimeout, WriteTimeout, KeepAlive));
    settings.headCheck = headCheck;
    // Applied before the server starts on the listener; a limit of 0 sets none.
    if (ListenLimit > 0) httpServerL->Limit(static_cast<std::size_t>(ListenLimit));
    serve(std::make_shared<hs::HttpServer>(settings, handler), httpServerL, "http",
          "http://" + httpServerL->Address());
  }

  if (hasScheme("https")) {
    auto settings = withBodies(tcpSettings(MaxHeaderSize, CleanupTimeout, TLSReadTimeout,
                                           TLSWriteTimeout, TLSKeepAlive));
    settings.headCheck = headCheck;
    if (TLSListenLimit > 0) httpsServerL->Limit(static_cast<std::size_t>(TLSListenLimit));
    auto tls = hs::NewTlsContext(true);
    // The pair is loaded only when both paths are given. With just a certificate path this step is
    // skipped, and the check below ends with the message about the missing key.
    if (!TLSCertificate.empty() && !TLSCertificateKey.empty())
      if (auto loaded = hs::LoadKeyPair(*tls, TLSCertificate, TLSCertificateKey); !loaded)
        return loaded;
    // Naming a CA turns on mutual TLS: clients must then present a certificate.
    if (!TLSCACertificate.empty())
      if (auto required = hs::RequireClientCertificates(*tls, TLSCACertificate); !required)
        return required;
    if (!hs::HasCertificate(*tls)) {
      if (TLSCertificate.empty() && TLSCertificateKey.empty())
        Fatalf("the required flags `--tls-certificate` and `--tls-key` were not specified");
      if (TLSCertificate.empty()) Fatalf("the required flag `--tls-certificate` was not specified");
      Fatalf("the required flag `--tls-key` was not specified");
    }
    serve(std::make_shared<hs::HttpServer>(settings, handler, tls), httpsServerL, "https",
          "https://" + httpsServerL->Address());
  }
  // The operations endpoint (when set), with the plain HTTP server's limits and timeouts.
  serveMetrics(tasks, withBodies(tcpSettings(MaxHeaderSize, CleanupTimeout, ReadTimeout,
                                             WriteTimeout, KeepAlive)));

  // The shutdown coroutine counts as a task of its own, so Serve does not return when the last
  // server stops but only after the operations endpoint and the shutdown hooks are done.
  tasks->Add();
  asio::co_spawn(platform::NextIoContext(), handleShutdown(tasks, std::move(servers)),
                 asio::detached);
  tasks->Wait();
  return {};
}

Status Server::Shutdown() {
  std::int32_t running = 0;
  // The exchange from 0 to 1 succeeds for one caller, so the signal fires once. The flag is set
  // before the signal fires, and unmetConditions reads it, so readiness turns negative before any
  // server begins to stop.
  if (shuttingDown.compare_exchange_strong(running, 1)) shutdown->Fire();
  return {};
}

void Server::signalNotify(asio::signal_set& queue) {
  queue.add(SIGINT);
  queue.add(SIGTERM);
}

asio::awaitable<void> Server::handleInterrupt() {
  for (;;) {
    // as_tuple delivers a cancelled wait as an error code instead of an exception, which ends the
    // loop quietly. Looping on after the first signal keeps later ones handled here, where they
    // are only logged.
    auto [ec, signo] = co_await interrupt->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (interrupted) {
      Logf("Server already shutting down");
      continue;
    }
    interrupted = true;
    Logf("Shutting down... ");
    Shutdown();
  }
}

// Exceptions become a failed Status because the caller must still send its report; a missing
// report would leave handleShutdown waiting forever.
asio::awaitable<Status> Server::shutdownServer(hs::HttpServer& server, Clock::time_point deadline) {
  Status stopped;
  try {
    stopped = co_await server.Shutdown(deadline);
  } catch (const std::exception& e) {
    stopped = Fail(e.what());
  }
  if (!stopped) Logf("HTTP server Shutdown: %v", stopped.error().message);
  co_return stopped;
}

asio::awaitable<void> Server::handleShutdown(std::shared_ptr<TaskCounter> tasks,
                                             std::vector<std::shared_ptr<hs::HttpServer>> servers) {
  co_await shutdown->AsyncWait(asio::use_awaitable);
  // One deadline covers everything: with a 15s grace period, if the API servers take 5s, the
  // operations endpoint has 10s left.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(GracefulTimeout);
  if (apiHooks_.preServerShutdown) apiHooks_.preServerShutdown();

  // Room for every report, so no task waits to deliver one.
  using Results = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  // Shared with the tasks, because the loop below may stop receiving while some of them have yet
  // to report.
  auto results = std::make_shared<Results>(platform::NextIoContext(), servers.size() + 1);
  for (auto& srv : servers) {
    asio::co_spawn(
        platform::NextIoContext(),
        [this, srv, deadline, results]() -> asio::awaitable<void> {
          Status stopped = co_await shutdownServer(*srv, deadline);
          results->try_send(boost::system::error_code{}, stopped.has_value());
        },
        asio::detached);
  }
  bool success = true;
  // The first failure ends the wait and later skips the serverShutdown hook, so that hook runs
  // only when every API server stopped cleanly.
  for (std::size_t i = 0; i < servers.size() && success; ++i) {
    auto [ec, ok] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
    success = !ec && ok;
  }
  co_await shutdownMetrics(deadline);
  if (success && apiHooks_.serverShutdown) apiHooks_.serverShutdown();
  // Our references go before Serve may return, so that nothing of the servers (their TLS
  // contexts above all) is freed on a pool thread while the process ends.
  servers.clear();
  results.reset();
  tasks->Done();
}

}  // namespace tidewell::restapi
