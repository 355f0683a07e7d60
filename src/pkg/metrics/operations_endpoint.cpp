/*
 * Answers GET and HEAD on three fixed paths, and turns a listen setting into a host and a port.
 * The handler checks the path first and the method second, so a POST to an unknown path gets 404,
 * not 405. Between requests it keeps nothing but the readiness check it captured, which runs for
 * /readyz alone.
 */
#include "pkg/metrics/operations_endpoint.hpp"

#include <charconv>

#include "pkg/metrics/metrics.hpp"

namespace tidewell::metrics {
namespace {

constexpr char kPlainText[] = "text/plain; charset=utf-8";

void reply(platform::http::Response& res, int status, std::string_view contentType,
           std::string body) {
  res.status = status;
  res.SetHeader("Content-Type", contentType);
  res.body = std::move(body);
}

}  // namespace

platform::http::Handler OperationsHandler(ReadinessCheck readiness) {
  return [readiness = std::move(readiness)](
             platform::http::Request& req,
             platform::http::Response& res) -> boost::asio::awaitable<void> {
    // The match is exact, on the path as escaped: "/livez/" gets 404.
    const std::string_view path = req.EscapedPath();
    const bool known = path == "/metrics" || path == "/livez" || path == "/readyz";
    if (!known) {
      reply(res, 404, kPlainText, "404 page not found\n");
    } else if (req.method != "GET" && req.method != "HEAD") {
      reply(res, 405, kPlainText, "405 method not allowed\n");
      res.SetHeader("Allow", "GET, HEAD");
    } else if (path == "/metrics") {
      reply(res, 200, kExpositionContentType, Exposition());
    } else if (path == "/livez") {
      reply(res, 200, kPlainText, "ok\n");
    } else {
      // Calling an empty std::function would throw, so a handler made without a check reports
      // ready.
      std::vector<std::string> unmet = readiness ? readiness() : std::vector<std::string>{};
      std::string body;
      for (const auto& line : unmet) body += line + "\n";
      if (unmet.empty())
        reply(res, 200, kPlainText, "ok\n");
      else
        reply(res, 503, kPlainText, std::move(body));
    }
    // Cleared last, so that HEAD keeps the status and headers its GET would have had.
    if (req.method == "HEAD") res.body.clear();
    co_return;
  };
}

std::expected<ListenAddress, Error> ParseListenAddress(std::string_view value) {
  const auto invalid = [&](std::string_view why) {
    return Fail("invalid metrics.listen \"" + std::string(value) + "\": " + std::string(why));
  };
  // The last colon splits, since an IPv6 host has colons of its own: "[::1]:9464" gives "[::1]"
  // and "9464".
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos)
    return invalid("want host:port, such as 127.0.0.1:9464, [::1]:9464 or :9464");
  std::string_view host = value.substr(0, colon);
  const std::string_view port = value.substr(colon + 1);
  if (host.starts_with('[')) {
    // The size test refuses "[]", which has both brackets but no address.
    if (!host.ends_with(']') || host.size() < 3) return invalid("unclosed [ in the host");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return invalid("an IPv6 host must be written in brackets, such as [::1]:9464");
  }
  ListenAddress address{std::string(host), 0};
  // Parsed as 64 bits, 70000 is read whole and then fails the range check; the end pointer refuses
  // trailing text such as "9464x". Port 0 is accepted.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), address.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || address.port < 0 ||
      address.port > 65535)
    return invalid("the port must be a number from 0 to 65535");
  return address;
}

}  // namespace tidewell::metrics
