// The gate on request heads: which paths need a caller (however the path is spelt), both
// header forms, keys and tokens side by side, every refusal with its status, headers and
// body, the Unix socket, the rate limit on a clock of the test's own, and the refusals
// counted by reason.
#include "pkg/auth/gate.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/auth/token_fixture.hpp"
#include "pkg/metrics/metrics.hpp"

namespace tidewell::auth {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using platform::http::Request;
using platform::http::Response;

// Tests send this plain text as the credential. The gate gets only its SHA-256 (see parts), and
// the refusal bodies are searched for it.
constexpr char kAliceKey[] = "0c9a7d5e41f0b2c8a6d3e9f1b7c5a2d4";

// Builds a request head in memory, so nothing here opens a socket. The remote address defaults to
// a loopback TCP peer, and the Unix socket cases pass "@" instead.
Request request(std::string method, std::string target, platform::http::HeaderList headers = {},
                std::string remote = "127.0.0.1:40000") {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.remoteAddress = std::move(remote);
  r.protocol = "HTTP/1.1";
  return r;
}

// Time as the gate sees it. Both values stand still until a test moves them, so token ages and
// bucket refills are exact and need no sleeping. The wall time starts at the real now and serves
// the token claims, the steady time serves the rate limiter.
struct Clocks {
  std::int64_t wall = testing::Now();
  RateLimiter::Clock::time_point steady{std::chrono::hours(1)};
};

// Collects what a Gate is built from, with keys, tokens or both switched on. The two clock
// functions capture the Clocks by reference, so it must outlive the gate. Each test therefore
// declares its Clocks first.
Gate::Parts parts(Clocks& clocks, bool keys, bool tokens) {
  Gate::Parts p;
  p.protectedPath = "/tidewell/v1/notification";
  // The set is made from pairs of caller name and hex digest. The name comes back as the caller
  // "key:alice" once a key matches.
  if (keys) p.keys = *ApiKeySet::Make({{"alice", testing::HexSha256(kAliceKey)}});
  if (tokens) {
    // The third rule is the scope. A well-signed token that lacks "notify" is therefore refused
    // with 403 and not 401.
    auto v = TokenVerifier::FromFile(testing::Keys().rsaPublic, {"", "", "notify"});
    if (!v) throw std::runtime_error(v.error().message);
    p.tokens.emplace(std::move(*v));
  }
  p.wallClock = [&clocks] { return clocks.wall; };
  p.steadyClock = [&clocks] { return clocks.steady; };
  return p;
}

// What one call of Check led to. The response means something only when answered is true.
// Otherwise the gate let the request pass and the response is still the default one.
struct Outcome {
  bool answered = false;
  Response response;
};

// Check returns true when it has answered the request itself, which here means a refusal, and
// false when the request may go on.
Outcome check(const Gate& gate, const Request& r) {
  Outcome o;
  o.answered = gate.Check(r, o.response);
  return o;
}

// Throws when the body is no JSON or has no string member "message", so a malformed refusal fails
// the test instead of passing as an empty text.
std::string messageOf(const Response& r) {
  return std::string(json::parse(r.body).at("message").as_string());
}

// Runs one table of requests against three gates that differ only in the credentials they take.
// The same key or token can then be seen to pass at one gate and fail at another.
TEST(AuthGate, RefusalsAndAdmissions) {
  Clocks clocks;
  const auto& k = testing::Keys();
  // All four tokens come from a single call, as each call starts a Python process. They differ in
  // one point each: complete, without scope, ten minutes past expiry, and signed with a key the
  // gate does not hold. The margin of 600 s lies well outside the leeway for clock skew.
  const auto tokens = testing::MakeTokens(
      {json::object{{"alg", "RS256"},
                    {"key", k.rsaPrivate},
                    {"claims", {{"sub", "svc"}, {"exp", clocks.wall + 600}, {"scope", "notify"}}}},
       json::object{{"alg", "RS256"},
                    {"key", k.rsaPrivate},
                    {"claims", {{"sub", "svc"}, {"exp", clocks.wall + 600}}}},
       json::object{{"alg", "RS256"},
                    {"key", k.rsaPrivate},
                    {"claims", {{"sub", "svc"}, {"exp", clocks.wall - 600}, {"scope", "notify"}}}},
       json::object{
           {"alg", "RS256"},
           {"key", k.otherRsaPrivate},
           {"claims", {{"sub", "svc"}, {"exp", clocks.wall + 600}, {"scope", "notify"}}}}});
  // Tokens come back in the order of the requests, so these indices must follow the array above.
  const std::string& good = tokens[0];
  const std::string& unscoped = tokens[1];
  const std::string& expired = tokens[2];
  const std::string& otherKey = tokens[3];
  const Gate both(parts(clocks, true, true));
  const Gate keysOnly(parts(clocks, true, false));
  const Gate tokensOnly(parts(clocks, false, true));

  // Holds its gate by reference, so the three gates must live as long as the table.
  struct Case {
    const char* name;
    const Gate& gate;
    Request request;
    int status;  // 0: let through
  };
  const std::string bearerKey = std::string("Bearer ") + kAliceKey;
  // The first rows show which paths are guarded. A doubled slash, a dot segment, a trailing slash,
  // a query or an absolute target still means the protected path and needs a caller. "%6E" is an
  // escaped "n", yet that spelling is let through because it names no route. The later rows vary
  // the credentials: a key may come in either header, a token only as a bearer, and a Basic header
  // does not spoil a valid key beside it.
  const std::vector<Case> cases = {
      {"health is open", both, request("GET", "/tidewell/v1/health"), 0},
      {"document is open", both, request("GET", "/swagger.json"), 0},
      {"docs page is open", both, request("GET", "/tidewell/v1/docs"), 0},
      {"unknown path is left to the router", both, request("GET", "/tidewell/v1/other"), 0},
      {"an escaped letter is no route", both, request("GET", "/tidewell/v1/%6Eotification"), 0},
      {"GET without credentials", both, request("GET", "/tidewell/v1/notification"), 401},
      {"POST without credentials", both, request("POST", "/tidewell/v1/notification"), 401},
      {"lower-case method", both, request("post", "/tidewell/v1/notification"), 401},
      {"trailing slash", both, request("GET", "/tidewell/v1/notification/"), 401},
      {"doubled slash and dot", both, request("GET", "/tidewell//v1/./notification"), 401},
      {"with a query", both, request("GET", "/tidewell/v1/notification?all=1"), 401},
      {"absolute form", both, request("GET", "http://h:1/tidewell/v1/notification"), 401},
      {"other methods too", both, request("DELETE", "/tidewell/v1/notification"), 401},
      {"key as bearer", both,
       request("POST", "/tidewell/v1/notification", {{"Authorization", bearerKey}}), 0},
      {"key as X-API-Key", both,
       request("POST", "/tidewell/v1/notification", {{"x-api-key", kAliceKey}}), 0},
      {"scheme in any case", keysOnly,
       request("GET", "/tidewell/v1/notification",
               {{"authorization", std::string("bEARER  ") + kAliceKey}}),
       0},
      {"wrong key", keysOnly, request("GET", "/tidewell/v1/notification", {{"X-API-Key", "guess"}}),
       401},
      {"basic scheme", both,
       request("GET", "/tidewell/v1/notification", {{"Authorization", "Basic YWxpY2U6cHc="}}), 401},
      {"basic for a proxy, key beside it", both,
       request("GET", "/tidewell/v1/notification",
               {{"Authorization", "Basic YWxpY2U6cHc="}, {"X-API-Key", kAliceKey}}),
       0},
      {"empty bearer", both,
       request("GET", "/tidewell/v1/notification", {{"Authorization", "Bearer "}}), 401},
      {"token", both,
       request("GET", "/tidewell/v1/notification", {{"Authorization", "Bearer " + good}}), 0},
      {"token, tokens only", tokensOnly,
       request("GET", "/tidewell/v1/notification", {{"Authorization", "Bearer " + good}}), 0},
      {"token without keys is no key", keysOnly,
       request("GET", "/tidewell/v1/notification", {{"Authorization", "Bearer " + good}}), 401},
      {"token in X-API-Key", both,
       request("GET", "/tidewell/v1/notification", {{"X-API-Key", good}}), 401},
      {"key where only tokens go", tokensOnly,
       request("GET", "/tidewell/v1/notification", {{"Authorization", bearerKey}}), 401},
      {"token without the scope", both,
       request("GET", "/tidewell/v1/notification", {{"Authorization", "Bearer " + unscoped}}), 403},
      {"expired token", both,
       request("GET", "/tidewell/v1/notification", {{"Authorization", "Bearer " + expired}}), 401},
      {"token of another key", both,
       request("GET", "/tidewell/v1/notification", {{"Authorization", "Bearer " + otherKey}}), 401},
      {"unix socket, not trusted", both, request("GET", "/tidewell/v1/notification", {}, "@"), 401},
  };
  for (const auto& c : cases) {
    Outcome o = check(c.gate, c.request);
    // Ends the whole test at the first mismatch, since the checks below would otherwise read a
    // response that was never filled in.
    ASSERT_EQ(o.answered, c.status != 0) << c.name;
    if (!o.answered) continue;
    const Response& r = o.response;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json") << c.name;
    // The challenge goes with 401 and no other status. The token without the scope gets 403, where
    // other credentials of the same kind are not being asked for, so the header must be absent.
    EXPECT_EQ(r.Header("WWW-Authenticate").has_value(), c.status == 401) << c.name;
    if (c.status == 401) EXPECT_EQ(*r.Header("WWW-Authenticate"), "Bearer realm=\"tidewell\"");
    json::value body = json::parse(r.body);
    // The JSON body repeats the HTTP status as a number.
    EXPECT_EQ(body.at("code").as_int64(), c.status) << c.name;
    const std::string message = messageOf(r);
    EXPECT_FALSE(message.empty()) << c.name;
    // No refusal may echo a credential, as bodies end up in client logs. Every secret of the test
    // is looked for in each body, not only the one that was sent.
    for (const std::string& secret : {std::string(kAliceKey), good, unscoped, expired, otherKey})
      EXPECT_EQ(r.body.find(secret), std::string::npos) << c.name;
  }
}

// Calls Authenticate directly to see the reason and the message before Check turns them into a
// response.
TEST(AuthGate, ReasonsAreTold) {
  Clocks clocks;
  const auto& k = testing::Keys();
  // This token also lacks the scope the gate asks for. It must still be reported as expired, which
  // shows that the time is judged before the scope.
  const auto expired =
      testing::MakeTokens({json::object{{"alg", "RS256"},
                                        {"key", k.rsaPrivate},
                                        {"claims", {{"sub", "svc"}, {"exp", clocks.wall - 600}}}}});
  const Gate gate(parts(clocks, true, true));
  // The last member is a fragment the message must contain, so the rest of the wording can change
  // freely.
  struct Case {
    platform::http::HeaderList headers;
    Reason reason;
    const char* says;
  };
  // An unknown scheme such as "Token" counts as invalid and not as missing, and the message names
  // the scheme that would work.
  const Case cases[] = {
      {{}, Reason::Missing, "missing"},
      {{{"X-API-Key", "guess"}}, Reason::Invalid, "not known"},
      {{{"Authorization", "Bearer " + expired[0]}}, Reason::Expired, "expired"},
      {{{"Authorization", "Token abc"}}, Reason::Invalid, "Bearer"},
  };
  for (const auto& c : cases) {
    auto caller = gate.Authenticate(request("GET", "/tidewell/v1/notification", c.headers));
    ASSERT_FALSE(caller) << c.says;
    EXPECT_EQ(caller.error().reason, c.reason) << c.says;
    EXPECT_NE(caller.error().message.find(c.says), std::string::npos) << caller.error().message;
  }
  // The path "/" needs no caller, but Authenticate judges the credentials alone and still names
  // one. The prefix "key:" marks the caller as known by an API key.
  auto alice = gate.Authenticate(request("GET", "/", {{"X-API-Key", kAliceKey}}));
  ASSERT_TRUE(alice);
  EXPECT_EQ(*alice, "key:alice");
}

// HTTP allows no body in the answer to HEAD, so the refusal must keep its status and drop the
// JSON.
TEST(AuthGate, HeadRequestsGetNoBody) {
  Clocks clocks;
  const Gate gate(parts(clocks, true, false));
  Outcome o = check(gate, request("HEAD", "/tidewell/v1/notification"));
  ASSERT_TRUE(o.answered);
  EXPECT_EQ(o.response.status, 401);
  EXPECT_TRUE(o.response.body.empty());
}

// With the switch on, a peer on the Unix socket passes without credentials. The second request
// shows that a TCP peer gains nothing from it, not even from loopback.
TEST(AuthGate, TrustedUnixSocket) {
  Clocks clocks;
  Gate::Parts p = parts(clocks, true, false);
  p.trustUnixSocket = true;
  const Gate gate(std::move(p));
  EXPECT_FALSE(check(gate, request("POST", "/tidewell/v1/notification", {}, "@")).answered);
  EXPECT_TRUE(
      check(gate, request("POST", "/tidewell/v1/notification", {}, "127.0.0.1:1")).answered);
}

// Follows one caller through a bucket of two. Two requests pass and the third is refused. One
// second at 1/s gives one request back, so the fourth passes and the fifth is refused.
TEST(AuthGate, RateLimitPerCallerWithRetryAfterAndCountedRefusals) {
  metrics::Enable();
  Clocks clocks;
  Gate::Parts p = parts(clocks, true, false);
  p.limiter = std::make_shared<RateLimiter>(1.0, 2);  // 1/s, 2 at once
  const Gate gate(std::move(p));
  const Request alice = request("POST", "/tidewell/v1/notification", {{"X-API-Key", kAliceKey}});
  EXPECT_FALSE(check(gate, alice).answered);
  EXPECT_FALSE(check(gate, alice).answered);
  Outcome over = check(gate, alice);
  ASSERT_TRUE(over.answered);
  EXPECT_EQ(over.response.status, 429);
  // The bucket is empty and refills at one per second, so the next request can pass after one
  // second.
  EXPECT_EQ(over.response.Header("Retry-After").value_or(""), "1");
  // The credentials were good, so a challenge for new ones would mislead the client.
  EXPECT_FALSE(over.response.Header("WWW-Authenticate"));
  EXPECT_EQ(json::parse(over.response.body).at("code").as_int64(), 429);
  clocks.steady += 1s;
  EXPECT_FALSE(check(gate, alice).answered);
  EXPECT_TRUE(check(gate, alice).answered);
  // Refused callers take nothing from the bucket of anyone.
  check(gate, request("POST", "/tidewell/v1/notification"));
  // Together with the request above, this adds one refusal without credentials and one with an
  // unknown key.
  check(gate, request("POST", "/tidewell/v1/notification", {{"X-API-Key", "guess"}}));

  const std::string text = metrics::Exposition();
  // The counts follow from the calls above: two over the rate, one missing, one invalid. Adding a
  // refused request to this test changes them. Reasons that never occurred must still be listed
  // with 0.
  for (const auto& [series, count] :
       std::vector<std::pair<std::string, std::string>>{{"reason=\"rate\"", "2"},
                                                        {"reason=\"missing\"", "1"},
                                                        {"reason=\"invalid\"", "1"},
                                                        {"reason=\"expired\"", "0"},
                                                        {"reason=\"forbidden\"", "0"}}) {
    // The closing line break makes the number match as a whole, so an expected 1 is not found in a
    // 12.
    const std::string line = "tidewell_auth_refused_total{" + series + "} " + count + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

}  // namespace
}  // namespace tidewell::auth
