// A service stand-in for the server tests: a Server record built from a few options,
// a handler with a slow route, and hooks that report on standard output.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <string>
#include <string_view>

#include "swagger_gen/restapi/server.hpp"

using namespace tidewell;

namespace {

// Standard output is a pipe under test and would be buffered. Flushing lets the tests see "slow
// started" while the request is still running.
void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

boost::asio::awaitable<void> handle(platform::http::Request& req, platform::http::Response& res) {
  if (req.EscapedPath() == "/slow") {
    say("slow started");
    // Takes the number after "ms=", so "/slow?ms=1000" waits 1000 ms. The query has to carry that
    // part.
    int ms = std::stoi(req.target.substr(req.target.find("ms=") + 3));
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(ms));
    // Suspends the coroutine without holding its thread.
    co_await t.async_wait(boost::asio::use_awaitable);
    res.body = "slow done";
    co_return;
  }
  res.body = "ok";
}

}  // namespace

int main(int argc, char** argv) {
  restapi::Server s;
  s.Host = "127.0.0.1";
  s.GracefulTimeout = std::chrono::seconds(15);
  s.CleanupTimeout = std::chrono::seconds(10);
  s.MaxHeaderSize = 1000000;
  s.KeepAlive = std::chrono::minutes(3);
  s.ReadTimeout = std::chrono::seconds(30);
  s.WriteTimeout = std::chrono::seconds(60);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Splits at the first '='. "--graceful-ms=300" gives the name "--graceful-ms" and the value
    // "300", and a word without '=' gets an empty value. Option and value must therefore be one
    // word.
    auto eq = a.find('=');
    std::string_view name = a.substr(0, eq);
    std::string value(eq == std::string_view::npos ? "" : a.substr(eq + 1));
    if (name == "--scheme")
      s.EnabledListeners.push_back(value);
    else if (name == "--host")
      s.Host = value;
    else if (name == "--port")
      s.Port = std::stoll(value);
    else if (name == "--socket-path")
      s.SocketPath = value;
    else if (name == "--graceful-ms")
      s.GracefulTimeout = std::chrono::milliseconds(std::stoll(value));
    else if (name == "--tls-certificate")
      s.TLSCertificate = value;
    else if (name == "--tls-key")
      s.TLSCertificateKey = value;
    else if (name == "--tls-ca")
      s.TLSCACertificate = value;
    else if (name == "--keep-alive-ms")
      s.KeepAlive = std::chrono::milliseconds(std::stoll(value));
    else if (name == "--listen-limit")
      s.ListenLimit = std::stoll(value);
    else {
      // Exit code 2 differs from the 1 of a failed Serve, so a mistyped option cannot pass for an
      // expected start failure.
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  s.SetHandler(handle);
  // The hooks must be in place before Serve, which does not return until the server has stopped or
  // failed to start.
  s.apiHooks_.preServerShutdown = [] { say("PreServerShutdown"); };
  s.apiHooks_.serverShutdown = [] { say("ServerShutdown"); };
  if (auto served = s.Serve(); !served) {
    // StartFailures looks for this message on standard error, together with exit code 1.
    std::fprintf(stderr, "serve failed: %s\n", served.error().message.c_str());
    return 1;
  }
  s.Shutdown();  // as start-up does: a no-op by now
  say("Serve returned");
  return 0;
}
