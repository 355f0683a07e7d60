// The server under benchmark: the Server record serving plain HTTP and HTTPS (with
// HTTP/2) on loopback, answering every request with one small static JSON reply.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/runtime/io_pool.hpp"
#include "swagger_gen/restapi/server.hpp"

using namespace tidewell;

int main(int argc, char** argv) {
  restapi::Server s;
  s.EnabledListeners = {"http", "https"};
  s.Host = "127.0.0.1";
  s.MaxHeaderSize = 1000000;
  s.KeepAlive = std::chrono::minutes(3);
  s.GracefulTimeout = std::chrono::seconds(5);
  // No idle, read or write limits by default: idle connections are held for the memory
  // check. A read limit also bounds TLS handshakes (10 s without one).
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto eq = a.find('=');
    std::string value(eq == std::string_view::npos ? "" : a.substr(eq + 1));
    if (a.starts_with("--port=")) s.Port = std::stoll(value);
    else if (a.starts_with("--tls-port=")) s.TLSPort = std::stoll(value);
    else if (a.starts_with("--tls-certificate=")) s.TLSCertificate = value;
    else if (a.starts_with("--tls-key=")) s.TLSCertificateKey = value;
    else if (a.starts_with("--read-timeout-s="))
      s.ReadTimeout = std::chrono::seconds(std::stoll(value));
    else {
      std::fprintf(
          stderr,
          "usage: %s --port=N --tls-port=N --tls-certificate=F --tls-key=F [--read-timeout-s=N]\n",
          argv[0]);
      return 2;
    }
  }
  static const std::string body = R"({"message":"hello","status":"ok"})";
  s.SetHandler([](platform::http::Request&, platform::http::Response& res)
                   -> boost::asio::awaitable<void> {
    res.SetHeader("Content-Type", "application/json");
    res.body = body;
    co_return;
  });
  std::printf("threads=%u\n", platform::IoThreadCount());
  std::fflush(stdout);
  if (auto served = s.Serve(); !served) {
    std::fprintf(stderr, "serve failed: %s\n", served.error().message.c_str());
    return 1;
  }
  return 0;
}
