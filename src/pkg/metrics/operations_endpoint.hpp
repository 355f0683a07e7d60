// The operations endpoint: the request handler of the opt-in plain-HTTP listener that
// serves the metrics and the liveness and readiness probes, and the parser of its address.
//
//   GET /metrics  the Prometheus text exposition
//   GET /livez    200 "ok\n" while the pool runs (it answers, so it runs)
//   GET /readyz   200 "ok\n", or 503 with one unmet condition per line
// HEAD is answered like GET without a body; other methods get 405, other paths 404.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/http/handler.hpp"

namespace tidewell::metrics {

// Lists what readiness still waits for ("kafka: no assignment"); empty when ready. Runs
// on a pool thread at each probe.
using ReadinessCheck = std::function<std::vector<std::string>()>;

platform::http::Handler OperationsHandler(ReadinessCheck readiness);

struct ListenAddress {
  std::string host;  // empty: every local address
  std::int64_t port = 0;
};

// "host:port", "[v6-address]:port" or ":port"; the error names the setting and the value.
std::expected<ListenAddress, Error> ParseListenAddress(std::string_view value);

}  // namespace tidewell::metrics
