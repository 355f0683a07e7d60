// A development SMS gateway on this machine: takes the POST the SMS client sends, prints
// one line per request on standard output and answers like a gateway that delivered:
//
//   dev gateway: SMS to <to>: <message>        a JSON body with the members "to", "message"
//   dev gateway: SMS body: <body>              any other body, as it came
//   -> 200 {"a":"SUCCESSFUL","id":"<n>"}       n counts the accepted requests from 1
//
// With --auth-key KEY a request whose "Authkey" header is not exactly KEY is refused with
// 401 (and a line saying so), so that a wrong key shows up at once.
//
//   tidewell-dev-gateway [--auth-key KEY] [PORT]   PORT defaults to 9080; 0 picks a free one
//
// Listens on 127.0.0.1, prints "dev gateway: listening on 127.0.0.1:<port>" first, and
// "dev gateway: stopped" last after SIGINT or SIGTERM.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"
#include "platform/httpserver/http_server.hpp"
#include "platform/httpserver/listener.hpp"
#include "platform/runtime/io_pool.hpp"

namespace {

namespace asio = boost::asio;
namespace http = tidewell::platform::http;
namespace hs = tidewell::platform::httpserver;

struct Options {
  std::optional<std::string> authKey;
  std::uint16_t port = 9080;
};

std::optional<Options> parseArguments(int argc, char** argv) {
  Options options;
  bool portSeen = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--auth-key" && i + 1 < argc) {
      options.authKey = argv[++i];
    } else if (arg.starts_with("--auth-key=")) {
      options.authKey = std::string(arg.substr(std::strlen("--auth-key=")));
    } else if (!portSeen && !arg.starts_with("-")) {
      auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), options.port);
      if (ec != std::errc{} || end != arg.data() + arg.size()) return std::nullopt;
      portSeen = true;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Lines from concurrent requests stay whole, and each reaches a pipe at once.
std::mutex outputMutex;

void printLine(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A member as a person reads it: a string without its quotes, anything else as JSON.
std::string memberText(const boost::json::value& value) {
  if (value.is_string()) return std::string(value.as_string());
  return boost::json::serialize(value);
}

std::string describe(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(body, ec);
  if (!ec && parsed.is_object()) {
    const auto& object = parsed.as_object();
    const auto* to = object.if_contains("to");
    const auto* message = object.if_contains("message");
    if (to && message) return "SMS to " + memberText(*to) + ": " + memberText(*message);
  }
  return "SMS body: " + body;
}

class Gateway {
 public:
  explicit Gateway(std::optional<std::string> authKey) : authKey_(std::move(authKey)) {}

  asio::awaitable<void> operator()(http::Request& request, http::Response& response) {
    response.SetHeader("Content-Type", "application/json");
    if (request.method != "POST") {
      response.status = 405;
      response.SetHeader("Allow", "POST");
      response.body = R"({"a":"ERROR","message":"the gateway takes POST only"})";
      co_return;
    }
    if (authKey_ && request.Header("Authkey").value_or("") != *authKey_) {
      printLine("dev gateway: refused a request with a wrong Authkey (401)");
      response.status = 401;
      response.body = R"({"a":"ERROR","message":"wrong authkey"})";
      co_return;
    }
    const auto id = accepted_.fetch_add(1) + 1;
    printLine("dev gateway: " + describe(request.body));
    response.status = 200;
    response.body = R"({"a":"SUCCESSFUL","id":")" + std::to_string(id) + R"("})";
  }

 private:
  std::optional<std::string> authKey_;
  std::atomic<std::uint64_t> accepted_{0};
};

}  // namespace

int main(int argc, char** argv) {
  auto options = parseArguments(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s [--auth-key KEY] [PORT]\n", argv[0]);
    return 1;
  }
  auto listener = hs::Listener::ListenTcp("127.0.0.1", options->port);
  if (!listener) {
    std::fprintf(stderr, "dev gateway: cannot listen on 127.0.0.1:%u: %s\n", options->port,
                 listener.error().message.c_str());
    return 1;
  }
  auto gateway = std::make_shared<Gateway>(std::move(options->authKey));
  auto server = std::make_shared<hs::HttpServer>(
      http::ServerSettings{},
      [gateway](http::Request& request, http::Response& response) {
        return (*gateway)(request, response);
      });
  printLine("dev gateway: listening on " + (*listener)->Address());

  std::promise<void> stopped;
  server->Start(*listener, [&](tidewell::Status served) {
    if (!served) std::fprintf(stderr, "dev gateway: %s\n", served.error().message.c_str());
  });
  asio::signal_set signals(tidewell::platform::NextIoContext(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    asio::co_spawn(
        tidewell::platform::NextIoContext(),
        [&]() -> asio::awaitable<void> {
          co_await server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
          stopped.set_value();
        },
        asio::detached);
  });
  stopped.get_future().wait();
  printLine("dev gateway: stopped");
  // The pool's threads run until the process ends; leave without static destructors.
  std::_Exit(0);
}
