// An in-process HTTP server on loopback with a small routing handler, and a log capture.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/httpserver/http_server.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/io_pool.hpp"

namespace tidewell::testing {

namespace hs = platform::httpserver;
namespace phttp = platform::http;

// Collects every log line written while it lives.
class LogCapture {
 public:
  // The sink captures this, so the object has to stay in place for as long as the sink is set.
  LogCapture() {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      text_.append(line);
      // Ends each entry with one line break: "a" and "a\n" are both stored as "a\n". The empty
      // check protects back() when the first line logged is itself empty.
      if (text_.empty() || text_.back() != '\n') text_.push_back('\n');
    });
  }
  // Sets the sink to null instead of restoring an earlier one, so captures should not be nested.
  ~LogCapture() { log::SetSinkForTesting(nullptr); }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Polls every 10 ms until the text appears or the time is up. A timeout of zero returns false
  // without looking. Text takes the lock itself, so the mutex must not be held here.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// "/echo": method, body, client address and header value bytes back; "/slow?ms=N": answers after N
// ms;
// "/throw": the handler fails; anything else: "hello".
struct TestHandler {
  // Counts the requests that reached the handler, whatever their path. It is shared, so a test can
  // watch it while a slow request is still running.
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);

  phttp::Handler Get() const {
    // Copies the pointer so that the handler does not refer to this object and may outlive it.
    auto counter = started;
    // A coroutine lambda reads its captures from the closure, so the closure, like req and res,
    // must live until the coroutine ends.
    return [counter](phttp::Request& req, phttp::Response& res) -> boost::asio::awaitable<void> {
      ++*counter;
      std::string_view path = req.EscapedPath();
      res.SetHeader("Content-Type", "text/plain");
      if (path == "/echo") {
        res.body = req.method + " " + req.body;
        res.SetHeader("X-Remote", req.remoteAddress);
        res.SetHeader("X-Protocol", req.protocol);
        if (req.contentLength)
          res.SetHeader("X-Declared-Length", std::to_string(*req.contentLength));
        // Sums the values only, not the names: "Host: x" and "A: bc" give 3.
        std::size_t valueBytes = 0;
        for (const auto& h : req.headers) valueBytes += h.second.size();
        res.SetHeader("X-Header-Value-Bytes", std::to_string(valueBytes));
      } else if (path == "/slow") {
        // The target must contain "ms=" followed by a number: "/slow?ms=250" waits 250 ms.
        int ms = std::stoi(req.target.substr(req.target.find("ms=") + 3));
        // Waits on the coroutine's own executor, so the thread stays free for other work.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        t.expires_after(std::chrono::milliseconds(ms));
        co_await t.async_wait(boost::asio::use_awaitable);
        res.body = "slow done";
      } else if (path == "/throw") {
        throw std::runtime_error("boom");
      } else {
        res.body = "hello";
      }
      co_return;
    };
  }
};

struct RunningServer {
  std::shared_ptr<hs::HttpServer> server;
  std::shared_ptr<hs::Listener> listener;
  std::shared_ptr<std::promise<Status>> served = std::make_shared<std::promise<Status>>();
  // Must be declared after served, which its initializer uses. It receives the status the server
  // reports through the callback given to Start.
  std::future<Status> result = served->get_future();
  bool stopped = false;

  int Port() const { return listener->Port(); }

  // Graceful shutdown with the given grace; returns its result.
  Status Stop(std::chrono::milliseconds grace) {
    // Set before the wait, so the destructor does not begin a second shutdown even if this one
    // throws.
    stopped = true;
    auto deadline = std::chrono::steady_clock::now() + grace;
    // Blocks until the shutdown finishes, so call it from a thread that does not run the pool's
    // contexts.
    return boost::asio::co_spawn(platform::NextIoContext(), server->Shutdown(deadline),
                                 boost::asio::use_future)
        .get();
  }
  ~RunningServer() {
    if (!stopped) Stop(std::chrono::milliseconds(2000));
  }
};

inline std::unique_ptr<RunningServer> StartServer(
    std::shared_ptr<hs::Listener> listener, phttp::ServerSettings settings, phttp::Handler handler,
    std::shared_ptr<boost::asio::ssl::context> tls = nullptr) {
  auto r = std::make_unique<RunningServer>();
  r->listener = std::move(listener);
  r->server = std::make_shared<hs::HttpServer>(settings, std::move(handler), std::move(tls));
  // The callback holds the promise itself, not the RunningServer. It may run only once, as a
  // second set_value would throw.
  r->server->Start(r->listener, [p = r->served](Status e) { p->set_value(e); });
  return r;
}

inline std::shared_ptr<hs::Listener> LoopbackListener() {
  // Port 0 lets the system pick a free port, which Port() then reports.
  auto l = hs::Listener::ListenTcp("127.0.0.1", 0);
  if (!l) throw std::runtime_error(l.error().message);
  return *l;
}

}  // namespace tidewell::testing
