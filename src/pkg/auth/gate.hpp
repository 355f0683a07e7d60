// Who may send: the check the HTTP server runs on every request head of the REST API,
// before the body is read and before any handler runs.
//
// The notification path (every method, matched as the router matches it) needs a caller:
// an API key (Authorization: Bearer <key>, or X-API-Key: <key>) or a signed token
// (Authorization: Bearer <token>); with both set either is accepted. Every other path
// stays open. A refusal is answered at once: 401 with WWW-Authenticate for missing or
// wrong credentials, 403 for a token without the scope, 429 with Retry-After over the
// caller's rate; each with the JSON error reply of the API. Refusals are counted by
// reason and traced in debug mode, never logged at info level; no output ever holds a
// credential.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/auth/api_keys.hpp"
#include "pkg/auth/rate_limiter.hpp"
#include "pkg/auth/refusal.hpp"
#include "pkg/auth/token_verifier.hpp"
#include "platform/http/handler.hpp"

namespace tidewell::auth {

class Gate {
 public:
  struct Parts {
    std::string protectedPath;  // cleaned, e.g. "/tidewell/v1/notification"
    ApiKeySet keys;
    std::optional<TokenVerifier> tokens;
    std::shared_ptr<RateLimiter> limiter;  // null: no rate limit
    bool trustUnixSocket = false;
    // Seconds since the epoch (token times) and the limiter's clock; tests set their own.
    std::function<std::int64_t()> wallClock;
    std::function<RateLimiter::Clock::time_point()> steadyClock;
  };
  explicit Gate(Parts parts);

  // The server's head check: true when it has answered the request in `response`.
  bool Check(const platform::http::Request& request, platform::http::Response& response) const;

  // Who the request's credentials name ("key:<name>", "token:<sub>"), or why not.
  std::expected<std::string, Refusal> Authenticate(const platform::http::Request& request) const;

 private:
  bool protects(const platform::http::Request& request) const;
  void refuse(const platform::http::Request& request, platform::http::Response& response,
              const Refusal& refusal, std::optional<std::chrono::seconds> retryAfter) const;

  Parts parts_;
};

// The reply of a refusal: status, headers and the JSON error body (none for HEAD).
void WriteRefusal(const platform::http::Request& request, platform::http::Response& response,
                  const Refusal& refusal, std::optional<std::chrono::seconds> retryAfter);

}  // namespace tidewell::auth
