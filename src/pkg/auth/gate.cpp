/*
 * Decides whether a request to the protected path may go on, and writes the refusal if not. Check
 * runs the steps in order: the path, the socket exemption, the credential, then the caller's rate
 * limit. Authenticate yields a caller name, which is also the key the limiter counts by, or a
 * Refusal whose reason sets the HTTP status. Each refusal made by Check goes through refuse, which
 * counts and logs it before WriteRefusal fills in the response.
 */
#include "pkg/auth/gate.hpp"

#include "pkg/metrics/metrics.hpp"
#include "platform/openapi/debug.hpp"
#include "platform/openapi/error_writer.hpp"
#include "platform/openapi/paths.hpp"

namespace tidewell::auth {
namespace {

using platform::http::Request;
using platform::http::Response;

bool startsWithWord(std::string_view text, std::string_view word) {
  // The space is required, so "Bearerabc" does not count as the scheme. The loop below sets bit
  // 0x20 on both sides, which makes the comparison ignore case.
  if (text.size() <= word.size() || text[word.size()] != ' ') return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if ((text[i] | 0x20) != (word[i] | 0x20)) return false;  // letters only
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A value shaped like a signed token: three parts separated by dots.
bool tokenShaped(std::string_view value) {
  // Looks for two dots only; whether the value really is a token is left to the verifier.
  std::size_t first = value.find('.');
  return first != std::string_view::npos && value.find('.', first + 1) != std::string_view::npos;
}

int statusOf(Reason reason) {
  switch (reason) {
    case Reason::Forbidden:
      return 403;
    case Reason::Rate:
      return 429;
    // Missing and Invalid both end here.
    default:
      return 401;
  }
}

}  // namespace

// Clocks left unset are filled in here, so the other methods call them without a test. Token
// checks use wall time in seconds since the epoch; the limiter uses its own clock.
Gate::Gate(Parts parts) : parts_(std::move(parts)) {
  if (!parts_.wallClock)
    parts_.wallClock = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  if (!parts_.steadyClock) parts_.steadyClock = [] { return RateLimiter::Clock::now(); };
}

// The whole path has to be equal; a longer path that merely starts with the protected one does not
// match.
bool Gate::protects(const Request& request) const {
  // The router's own matching (the cleaned, still escaped path), so that no spelling of
  // the path that reaches the operations passes by.
  return platform::openapi::CleanPath(request.EscapedPath()) == parts_.protectedPath;
}

std::expected<std::string, Refusal> Gate::Authenticate(const Request& request) const {
  // Authorization: Bearer first; X-API-Key otherwise (an Authorization of another scheme
  // may be meant for someone else on the way).
  std::string_view credential;
  bool bearer = false;
  auto authorization = request.Header("Authorization");
  std::string_view value = authorization ? trimmed(*authorization) : std::string_view();
  if (authorization && startsWithWord(value, "Bearer")) {
    credential = trimmed(value.substr(6));
    bearer = true;
  } else if (auto apiKey = request.Header("X-API-Key")) {
    credential = trimmed(*apiKey);
  } else if (authorization) {
    return std::unexpected(
        Refusal{Reason::Invalid, "the Authorization header is not of the Bearer scheme"});
  } else {
    return std::unexpected(Refusal{
        Reason::Missing, "credentials are missing: send Authorization: Bearer, or X-API-Key"});
  }
  if (credential.empty())
    return std::unexpected(Refusal{Reason::Missing, "the credential is empty"});
  // Keys are tried before tokens. The prefixes keep the two kinds of caller apart: a key named ann
  // and a token for ann are "key:ann" and "token:ann", with separate rate limits.
  if (auto name = parts_.keys.Match(credential)) return "key:" + std::string(*name);
  // Only a Bearer credential can be a token. While keys are configured, one without two dots is
  // reported as an unknown key; with no keys, any Bearer value goes to the verifier and gets its
  // error.
  if (bearer && parts_.tokens && (parts_.keys.Empty() || tokenShaped(credential))) {
    auto caller = parts_.tokens->Verify(credential, parts_.wallClock());
    if (!caller) return std::unexpected(std::move(caller.error()));
    return "token:" + *caller;
  }
  return std::unexpected(Refusal{Reason::Invalid, parts_.keys.Empty()
                                                      ? "a signed token is needed"
                                                      : "the API key is not known"});
}

// True means that the request was refused and the response is already written; false lets it go
// on.
bool Gate::Check(const Request& request, Response& response) const {
  if (!protects(request)) return false;
  // Such a request passes with neither a credential nor a rate limit, and only when the setting is
  // on.
  if (parts_.trustUnixSocket && request.remoteAddress == "@") return false;
  auto caller = Authenticate(request);
  if (!caller) {
    refuse(request, response, caller.error(), std::nullopt);
    return true;
  }
  // Comes after authentication because the limiter counts per caller, so a request with a bad
  // credential uses up nobody's allowance. A value from Take means refusal and is sent as
  // Retry-After.
  if (parts_.limiter) {
    if (auto wait = parts_.limiter->Take(*caller, parts_.steadyClock())) {
      refuse(request, response,
             {Reason::Rate, "too many requests: the caller's rate limit is reached"}, wait);
      return true;
    }
  }
  return false;
}

void Gate::refuse(const Request& request, Response& response, const Refusal& refusal,
                  std::optional<std::chrono::seconds> retryAfter) const {
  metrics::AuthRefused(ReasonName(refusal.reason));
  platform::openapi::Debugf("auth: refused %s %s from %s (%s): %s", request.method,
                            std::string(request.EscapedPath()), request.remoteAddress,
                            std::string(ReasonName(refusal.reason)), refusal.message);
  WriteRefusal(request, response, refusal, retryAfter);
}

void WriteRefusal(const Request& request, Response& response, const Refusal& refusal,
                  std::optional<std::chrono::seconds> retryAfter) {
  response.status = statusOf(refusal.reason);
  response.SetHeader("Content-Type", "application/json");
  // HTTP wants a 401 to name the scheme to use; 403 and 429 carry no such header.
  if (response.status == 401) response.SetHeader("WWW-Authenticate", "Bearer realm=\"tidewell\"");
  if (retryAfter) response.SetHeader("Retry-After", std::to_string(retryAfter->count()));
  // A reply to HEAD must have no body, so only the status and headers tell of the refusal.
  if (request.method != "HEAD")
    response.body = platform::openapi::ErrorReplyBody(response.status, refusal.message);
}

}  // namespace tidewell::auth
