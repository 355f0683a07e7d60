#include "platform/httpclient/http_client.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <set>
#include <thread>

#include "platform/runtime/io_pool.hpp"
#include "platform/text/ascii.hpp"
#include "support/gateway_stub.hpp"
#include "support/raw_peer.hpp"
#include "support/test_certs.hpp"

namespace tidewell::platform::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::GatewayStub;
using testing::RawPeer;
using testing::RecordedRequest;
using testing::StubReply;

// Runs a coroutine on the shared pool and waits (bounded) for its result.
template <class T>
T runOnPool(boost::asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
  auto future = boost::asio::co_spawn(NextIoContext(), std::move(task), boost::asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish in time";
    std::abort();  // the coroutine still refers to this frame's objects
  }
  return future.get();
}

// Which path the client's tests run on: its own connections, or libcurl for every hop.
bool nativeHttpUnderTest = true;

// A client of its own per test: fresh cookie store and explicit proxy settings.
ClientOptions directOptions() {
  ClientOptions o;
  o.proxy = ProxySettings{};
  o.nativeHttp = nativeHttpUnderTest;
  return o;
}

// Every behaviour of the client holds on both of its paths.
class HttpClientPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { nativeHttpUnderTest = GetParam(); }
  void TearDown() override { nativeHttpUnderTest = true; }
};

// On Linux ru_maxrss is in KiB and is a high-water mark that does not fall, so the difference of
// two readings shows only growth beyond the earlier peak.
long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Returns only when the exchange is over, so consecutive calls never overlap. The tests that count
// connections after sequential sends depend on that.
Result post(HttpClient& client, std::string url, Headers headers = {}, std::string body = {}) {
  return runOnPool(client.Post(std::move(url), std::move(headers), std::move(body)));
}

// Each part between dashes gets a capital first letter and lower case for the rest, so
// "x-request-ID" becomes "X-Request-Id". The empty part in "a--b" stays empty, and a name with a
// space in it comes back unchanged.
TEST(CanonicalHeaderName, FollowsTheDashRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"authkey", "Authkey"},
      {"AUTHKEY", "Authkey"},
      {"x-request-ID", "X-Request-Id"},
      {"a--b", "A--B"},
      {"bad name", "bad name"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderName(in), want) << in;
}

TEST_P(HttpClientPaths, SendsExactBodyAndCanonicalHeaders) {
  GatewayStub gw;
  gw.SetReply({.status = 200, .body = "ok"});
  HttpClient client(directOptions());
  auto r = post(client, gw.Url("/api/v2/sendsms?x=1"),
                {{"content-type", "application/json"}, {"authkey", ""}}, R"({"a":1})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");

  ASSERT_EQ(gw.RequestCount(), 1u);
  const RecordedRequest req = gw.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v2/sendsms?x=1");
  EXPECT_EQ(req.body, R"({"a":1})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Content-Length"), "7");
  EXPECT_EQ(req.Header("Host"), "127.0.0.1:" + std::to_string(gw.Port()));
  EXPECT_EQ(req.Header("User-Agent"), std::string("Tidewell/") + TIDEWELL_VERSION);
  EXPECT_EQ(req.Header("Accept-Encoding"), "gzip");
  // An empty value is still sent, under the canonical name.
  std::set<std::string> names;
  for (const auto& [n, v] : req.headers) names.insert(n);
  EXPECT_TRUE(names.contains("Authkey"));
  EXPECT_EQ(req.Header("Authkey"), "");
  // Nothing else is added by the client.
  EXPECT_EQ(names, (std::set<std::string>{"Host", "User-Agent", "Accept-Encoding", "Content-Type",
                                          "Authkey", "Content-Length"}));
}

// Transfer handles are reused with the options of their last request left in place; a
// request sent after any other must go out exactly as it does from a handle of its own.
struct MethodCase {
  const char* method;
  Headers headers;
  const char* body;
};

// Requests of six methods, with and without body and headers, in an order that changes
// the method, the headers and the body from one to the next.
std::vector<MethodCase> methodCases() {
  const Headers json = {{"Content-Type", "application/json"}, {"authkey", "k"}};
  return {
      {"POST", json, R"({"a":1})"},
      {"GET", {}, ""},
      {"POST", {}, "x=1"},
      {"HEAD", {}, ""},
      {"PUT", json, "put body"},
      {"PUT", {}, ""},
      {"delete", {}, ""},
      {"PATCH", json, "patch"},
      {"PATCH", json, "patch again"},
      {"POST", {}, ""},
      {"HEAD", {}, ""},
      {"GET", json, ""},
      {"POST", json, R"({"b":2})"},
      {"POST", {{"Content-Type", "application/json"}, {"authkey", ""}}, "{}"},
  };
}

TEST_P(HttpClientPaths, AReusedHandleSendsEachRequestAsAFreshOneDoes) {
  using Case = MethodCase;
  const std::vector<Case> cases = methodCases();
  GatewayStub gw;
  auto request = [&](const Case& c) {
    HttpRequest r;
    r.method = c.method;
    r.url = gw.Url("/m?x=1");
    r.headers = c.headers;
    r.body = c.body;
    return r;
  };
  for (const Case& c : cases) {  // each from a client of its own: a fresh handle
    HttpClient fresh(directOptions());
    auto r = runOnPool(fresh.Send(request(c)));
    ASSERT_TRUE(r.has_value()) << c.method << ": " << r.error();
  }
  HttpClient reused(directOptions());
  for (const Case& c : cases) {
    auto r = runOnPool(reused.Send(request(c)));
    ASSERT_TRUE(r.has_value()) << c.method << ": " << r.error();
    EXPECT_EQ(r->status, 200) << c.method;
  }

  const auto reqs = gw.Requests();
  ASSERT_EQ(reqs.size(), 2 * cases.size());
  const std::size_t sharedConnection = reqs[cases.size()].connection;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RecordedRequest& want = reqs[i];
    const RecordedRequest& got = reqs[cases.size() + i];
    SCOPED_TRACE(std::to_string(i) + " " + cases[i].method);
    EXPECT_EQ(want.method, platform::text::ToUpper(cases[i].method));
    const bool hasBody = want.method != "GET" && want.method != "HEAD";
    EXPECT_EQ(want.body, hasBody ? cases[i].body : "");
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.target, want.target);
    EXPECT_EQ(got.headers, want.headers);  // names, values and their order
    EXPECT_EQ(got.body, want.body);
    EXPECT_EQ(got.connection, sharedConnection);  // one connection: one thread, one handle
  }
}

TEST_P(HttpClientPaths, ReturnsNon200RepliesWithTheirBody) {
  GatewayStub gw;
  HttpClient client(directOptions());
  for (unsigned status : {201u, 400u, 500u}) {
    gw.SetReply({.status = status, .body = "body of " + std::to_string(status)});
    auto r = post(client, gw.Url());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, static_cast<long>(status));
    EXPECT_EQ(r->body, "body of " + std::to_string(status));
  }
}

TEST_P(HttpClientPaths, DecodesGzipReplies) {
  GatewayStub gw;
  const std::string text(100'000, 'g');
  gw.SetReply({.status = 200, .body = text, .gzip = true});
  HttpClient client(directOptions());
  auto r = post(client, gw.Url());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->body, text);
  EXPECT_EQ(r->Header("Content-Encoding"), "gzip");
}

TEST_P(HttpClientPaths, SendsCookiesBackOnLaterRequests) {
  GatewayStub gw;
  gw.SetHandler([](const RecordedRequest& req) {
    if (req.target == "/login") return StubReply{.headers = {{"Set-Cookie", "sid=abc123; Path=/"}}};
    return StubReply{.body = req.Header("Cookie")};
  });
  HttpClient client(directOptions());
  auto before = post(client, gw.Url("/send"));
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_EQ(before->body, "");
  ASSERT_TRUE(post(client, gw.Url("/login")).has_value());
  // Also from another coroutine running at the same time as others.
  std::vector<std::future<Result>> later;
  for (int i = 0; i < 4; ++i) {
    later.push_back(boost::asio::co_spawn(NextIoContext(), client.Post(gw.Url("/send"), {}, ""),
                                          boost::asio::use_future));
  }
  for (auto& f : later) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->body, "sid=abc123");
  }
}

// The store keeps at most 50 cookies of a domain, the newest; a reply setting more than
// 50 has only its first 50 taken, and a cookie over 4 kB is not kept.
TEST_P(HttpClientPaths, TheCookieStoreIsBoundedPerDomain) {
  GatewayStub gw;
  gw.SetHandler([](const RecordedRequest& req) {
    StubReply reply;
    if (req.target.starts_with("/set/")) {
      reply.headers = {{"Set-Cookie", "c" + req.target.substr(5) + "=v; Path=/"}};
    } else if (req.target == "/many") {
      for (int i = 0; i < 200; ++i) {
        reply.headers.emplace_back("Set-Cookie", "m" + std::to_string(i) + "=v; Path=/");
      }
    } else if (req.target == "/large") {
      reply.headers = {{"Set-Cookie", "big=" + std::string(4200, 'b') + "; Path=/"}};
    } else {
      reply.body = req.Header("Cookie");
    }
    return reply;
  });
  // The names in a Cookie header.
  auto names = [](const std::string& header) {
    std::set<std::string> out;
    for (std::size_t from = 0; from < header.size();) {
      const auto end = std::min(header.find("; ", from), header.size());
      const std::string pair = header.substr(from, end - from);
      out.insert(pair.substr(0, pair.find('=')));
      from = end + 2;
    }
    return out;
  };
  HttpClient client(directOptions());
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(post(client, gw.Url("/set/" + std::to_string(i))));
  auto shown = post(client, gw.Url("/show"));
  ASSERT_TRUE(shown.has_value()) << shown.error();
  auto sent = names(shown->body);
  EXPECT_EQ(sent.size(), 50u);
  EXPECT_FALSE(sent.contains("c9"));
  EXPECT_TRUE(sent.contains("c10"));
  EXPECT_TRUE(sent.contains("c59"));

  ASSERT_TRUE(post(client, gw.Url("/large")));
  ASSERT_TRUE(post(client, gw.Url("/many")));
  shown = post(client, gw.Url("/show"));
  ASSERT_TRUE(shown.has_value()) << shown.error();
  sent = names(shown->body);
  EXPECT_EQ(sent.size(), 50u);
  EXPECT_TRUE(sent.contains("m0"));
  EXPECT_TRUE(sent.contains("m49"));
  EXPECT_FALSE(sent.contains("m50"));
  EXPECT_FALSE(sent.contains("big"));
}

TEST_P(HttpClientPaths, FollowsSeeOtherRedirectsAsGetAndReturnsTemporaryOnes) {
  for (unsigned code : {301u, 302u, 303u, 307u, 308u}) {
    SCOPED_TRACE(code);
    GatewayStub gw;
    gw.SetHandler([code](const RecordedRequest& req) {
      if (req.target == "/start") {
        return StubReply{.status = code, .headers = {{"Location", "/final"}}, .body = "moved"};
      }
      return StubReply{.body = "final " + req.method};
    });
    HttpClient client(directOptions());
    auto r = post(client, gw.Url("/start"), {{"Content-Type", "application/json"}}, "{}");
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto reqs = gw.Requests();
    if (code == 307 || code == 308) {
      EXPECT_EQ(r->status, static_cast<long>(code));
      EXPECT_EQ(r->body, "moved");
      EXPECT_EQ(reqs.size(), 1u);
    } else {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "final GET");
      EXPECT_EQ(r->url, gw.Url("/final"));
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1].method, "GET");
      EXPECT_EQ(reqs[1].body, "");
      EXPECT_FALSE(reqs[1].HasHeader("Content-Length"));
      EXPECT_FALSE(reqs[1].HasHeader("Content-Type"));
    }
  }
}

// Credentials and cookies follow a redirect only to the same origin: scheme, host and port.
// Another name for the same loopback server stands for another host, a second server on it
// for another port.
TEST_P(HttpClientPaths, CredentialsAndCookiesFollowARedirectOnlyToTheSameOrigin) {
  GatewayStub gw, otherPort;
  otherPort.SetHandler([](const RecordedRequest&) { return StubReply{.body = "final"}; });
  std::string otherHost = gw.Url("/final");
  otherHost.replace(otherHost.find("127.0.0.1"), 9, "localhost");
  struct Case {
    std::string location;
    bool sameOrigin;
  };
  const Case cases[] = {
      {gw.Url("/final"), true}, {otherHost, false}, {otherPort.Url("/final"), false}};
  for (const bool withCookie : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.location + (withCookie ? " after a cookie" : ""));
      gw.SetHandler([location = c.location](const RecordedRequest& req) {
        if (req.target == "/login") return StubReply{.headers = {{"Set-Cookie", "sid=abc; Path=/"}}};
        if (req.target == "/start")
          return StubReply{.status = 302, .headers = {{"Location", location}}};
        return StubReply{.body = "final"};
      });
      HttpClient client(directOptions());
      if (withCookie) ASSERT_TRUE(post(client, gw.Url("/login")).has_value());
      auto r = post(client, gw.Url("/start"), {{"authkey", "s3cret"}, {"X-Trace", "t1"}}, "{}");
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_EQ(r->body, "final");
      GatewayStub& target = c.location == otherPort.Url("/final") ? otherPort : gw;
      const RecordedRequest followed = target.Requests().back();
      ASSERT_EQ(followed.target, "/final");
      EXPECT_EQ(followed.Header("X-Trace"), "t1");
      EXPECT_EQ(followed.HasHeader("Authkey"), c.sameOrigin);
      if (withCookie) EXPECT_EQ(followed.Header("Cookie"), c.sameOrigin ? "sid=abc" : "");
    }
  }
}

// From https to http nothing secret follows, not even to the same host.
TEST_P(HttpClientPaths, CredentialsNeverFollowARedirectFromHttpsToHttp) {
  const auto& certs = testing::Certs();
  GatewayStub plain;
  plain.SetReply({.body = "clear"});
  GatewayStub secure(testing::StubTls{.certPem = certs.serverPem, .keyPem = certs.serverKey});
  secure.SetReply({.status = 302, .headers = {{"Location", plain.Url("/clear")}}});
  ClientOptions options = directOptions();
  options.caFile = certs.caPem;
  HttpClient client(options);
  auto r = post(client, secure.Url("/start"), {{"authkey", "s3cret"}}, "{}");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->body, "clear");
  ASSERT_EQ(plain.RequestCount(), 1u);
  EXPECT_FALSE(plain.Requests()[0].HasHeader("Authkey"));
}

// A redirect to a scheme other than http and https ends the send at once, with an error
// that names it, rather than the exchange limit (or never).
TEST_P(HttpClientPaths, RefusesARedirectToAnotherSchemeAtOnce) {
  for (const char* location : {"ftp://127.0.0.1/x", "file:///etc/passwd", "dict://127.0.0.1/d",
                               "gopher://127.0.0.1/g"}) {
    SCOPED_TRACE(location);
    GatewayStub gw;
    gw.SetReply({.status = 302, .headers = {{"Location", location}}});
    HttpClient client(directOptions());
    auto r = runOnPool(client.Post(gw.Url("/sms"), {}, "{}"), 20s);
    ASSERT_FALSE(r.has_value()) << r->status;
    EXPECT_EQ(r.error().message, "Post \"" + gw.Url("/sms") +
                                     "\": redirect to an unsupported protocol scheme: " + location);
    EXPECT_EQ(gw.RequestCount(), 1u);
  }
}

TEST_P(HttpClientPaths, StopsAfterTenRedirects) {
  GatewayStub gw;
  gw.SetReply({.status = 302, .headers = {{"Location", "/again"}}});
  HttpClient client(directOptions());
  auto r = post(client, gw.Url("/again"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("stopped after 10 redirects"), std::string::npos) << r.error();
  EXPECT_EQ(gw.RequestCount(), 11u);  // the first request and ten followed redirects
}

// Errors name the request as the caller made it: after redirects the first hop, and on a
// handle reused after a redirected send, the new request rather than the earlier one.
TEST_P(HttpClientPaths, ErrorsNameTheCallersRequest) {
  GatewayStub gw;
  gw.SetHandler([](const RecordedRequest& req) {
    if (req.target == "/start") return StubReply{.status = 303, .headers = {{"Location", "/final"}}};
    if (req.target == "/loop") return StubReply{.status = 302, .headers = {{"Location", "/again"}}};
    if (req.target == "/again") return StubReply{.status = 302, .headers = {{"Location", "/again"}}};
    if (req.target == "/big") return StubReply{.body = std::string(4096, 'x')};
    return StubReply{.body = "final"};
  });
  ClientOptions options = directOptions();
  options.maxBodyBytes = 1024;
  HttpClient client(options);
  struct Case {
    std::string target;
    std::string error;  // empty: a reply is expected
  };
  const Case cases[] = {
      {"/start", ""},
      {"/big", "Post \"" + gw.Url("/big") + "\": reply body too large"},
      {"/start", ""},
      {"/loop", "Post \"" + gw.Url("/loop") + "\": stopped after 10 redirects"},
      {"/big", "Post \"" + gw.Url("/big") + "\": reply body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = post(client, gw.Url(c.target));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->body, "final");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// Host names compare without regard to case: a redirect to the same host spelt otherwise
// keeps the credentials.
TEST_P(HttpClientPaths, CredentialsFollowARedirectToTheSameHostInAnyCase) {
  GatewayStub gw;
  std::string start = gw.Url("/start"), location = gw.Url("/final");
  start.replace(start.find("127.0.0.1"), 9, "localhost");
  location.replace(location.find("127.0.0.1"), 9, "LocalHost");
  gw.SetHandler([location](const RecordedRequest& req) {
    if (req.target == "/start") return StubReply{.status = 302, .headers = {{"Location", location}}};
    return StubReply{.body = "final"};
  });
  HttpClient client(directOptions());
  auto r = post(client, start, {{"authkey", "s3cret"}}, "{}");
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto reqs = gw.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs.back().Header("Authkey"), "s3cret");
}

// HTTP_PROXY is set in both spellings and the upper-case value must win. The other two exist only
// in lower case and must be found as well.
TEST(ProxySettings, ReadsTheEnvironmentUpperCaseFirst) {
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:1", 1);
  // An inherited upper-case value would take precedence over the lower-case one set next; the same
  // holds for NO_PROXY below.
  unsetenv("HTTPS_PROXY");
  setenv("https_proxy", "http://secure:2", 1);
  setenv("no_proxy", "skip.example, .internal.test", 1);
  unsetenv("NO_PROXY");
  const ProxySettings p = ProxySettings::FromEnvironment();
  // Cleared before the checks, since the settings are already read and later tests share this
  // environment.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "https_proxy", "no_proxy"}) unsetenv(name);
  EXPECT_EQ(p.httpProxy, "http://upper:1");
  EXPECT_EQ(p.httpsProxy, "http://secure:2");
  // The list is kept verbatim, with the space after the comma; matching happens later in ProxyFor.
  EXPECT_EQ(p.noProxy, "skip.example, .internal.test");
}

TEST(ProxySettings, ChoosesByScheme_NeverForLoopback_HonoursNoProxy) {
  // The exclusion list mixes the accepted forms: a plain name, a name with a leading dot, an
  // address range, a single address and a host with a port.
  const ProxySettings p{.httpsProxy = "http://sp:2",
                        .httpProxy = "http://hp:1",
                        .noProxy = "skip.example,.internal.test,10.0.0.0/8,192.0.2.7,other:8080"};
  const std::pair<const char*, const char*> cases[] = {
      {"http://gateway.invalid/x", "http://hp:1"},
      {"https://gateway.invalid/x", "http://sp:2"},
      {"http://127.0.0.1:8080/", ""},
      {"http://127.5.6.7/", ""},
      {"http://[::1]:81/", ""},
      {"https://localhost/", ""},
      {"http://LOCALHOST:9/", ""},
      {"http://skip.example/", ""},
      {"http://a.skip.example/", ""},
      {"http://noskip.example/", "http://hp:1"},
      {"http://x.internal.test/", ""},
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", "http://hp:1"},
      {"http://192.0.2.7/", ""},
      {"http://other:8080/", ""},
      {"http://other:8081/", "http://hp:1"},
      {"ftp://gateway.invalid/", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(p.ProxyFor(url), want) << url;
  // A lone star switches the proxy off for the tested host although it is not named.
  EXPECT_EQ((ProxySettings{.httpProxy = "http://hp:1", .noProxy = "*"}).ProxyFor("http://a.b/"),
            "");
}

TEST(HttpClient, UsesTheProxyForRemoteNamesButNotForLoopback) {
  GatewayStub proxy;
  proxy.SetReply({.status = 200, .body = "from proxy"});
  GatewayStub gw;
  gw.SetReply({.status = 200, .body = "direct"});
  setenv("HTTP_PROXY", proxy.Url("").c_str(), 1);
  ClientOptions options;
  options.proxy = ProxySettings::FromEnvironment();
  unsetenv("HTTP_PROXY");
  HttpClient client(options);

  auto viaProxy = post(client, "http://gateway.invalid/api/v2/sendsms", {}, "{}");
  ASSERT_TRUE(viaProxy.has_value()) << viaProxy.error();
  EXPECT_EQ(viaProxy->body, "from proxy");
  ASSERT_EQ(proxy.RequestCount(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://gateway.invalid/api/v2/sendsms");
  EXPECT_EQ(proxy.Requests()[0].Header("Host"), "gateway.invalid");
  // What goes to the proxy is the request as it would go to the gateway, nothing added.
  std::set<std::string> names;
  const RecordedRequest proxied = proxy.Requests()[0];
  for (const auto& [name, value] : proxied.headers) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"Host", "User-Agent", "Accept-Encoding",
                                          "Content-Length"}));

  auto direct = post(client, gw.Url("/x"));
  ASSERT_TRUE(direct.has_value()) << direct.error();
  EXPECT_EQ(direct->body, "direct");
  EXPECT_EQ(proxy.RequestCount(), 1u);
  EXPECT_EQ(gw.RequestCount(), 1u);
}

TEST_P(HttpClientPaths, FailsWithoutReply) {
  HttpClient client(directOptions());
  // A port that was free a moment ago and has no listener now.
  unsigned short closedPort = [] {
    GatewayStub gone;
    return gone.Port();
  }();
  const std::string cases[] = {
      "",
      "not a url",
      "http://gateway.invalid/api",
      "http://127.0.0.1:" + std::to_string(closedPort) + "/",
  };
  for (const auto& url : cases) {
    auto r = post(client, url, {}, "null");
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_TRUE(r.error().message.starts_with("Post \"" + url + "\": ")) << r.error();
  }
}

TEST_P(HttpClientPaths, WaitsForSlowRepliesAndEnforcesTheExchangeLimit) {
  GatewayStub gw;
  gw.SetReply({.status = 200, .body = "late", .delay = 1500ms});
  HttpClient patient(directOptions());
  auto slow = post(patient, gw.Url());
  ASSERT_TRUE(slow.has_value()) << slow.error();
  EXPECT_EQ(slow->body, "late");

  ClientOptions hurried = directOptions();
  hurried.exchangeTimeout = 300ms;
  HttpClient impatient(hurried);
  const auto started = std::chrono::steady_clock::now();
  auto r = post(impatient, gw.Url());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
}

// A redirect hop gets what is left of the exchange limit; the handle, reused for the next
// send, must give that send the whole limit again.
TEST_P(HttpClientPaths, EverySendHasTheWholeExchangeLimitOnAReusedHandle) {
  GatewayStub gw;
  gw.SetHandler([](const RecordedRequest& req) {
    if (req.target == "/late-redirect") {
      return StubReply{.status = 303, .headers = {{"Location", "/done"}}, .delay = 2000ms};
    }
    if (req.target == "/slow") return StubReply{.body = "slow", .delay = 1500ms};
    return StubReply{.body = "done"};
  });
  ClientOptions options = directOptions();
  options.exchangeTimeout = 3000ms;
  HttpClient client(options);
  auto first = post(client, gw.Url("/late-redirect"));  // its second hop has about 1 s
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->body, "done");
  auto second = post(client, gw.Url("/slow"));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->body, "slow");
  const auto reqs = gw.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].connection, reqs[0].connection);  // the same thread, so the same handle
}

TEST_P(HttpClientPaths, RefusesRepliesLargerThanTheBound) {
  GatewayStub gw;
  HttpClient client(directOptions());
  gw.SetReply({.status = 200, .streamBytes = 100'000'000});
  const long peakBefore = peakRssKiB();
  auto big = post(client, gw.Url());
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().message.find("reply body too large"), std::string::npos) << big.error();
  // The 100 MB never sit in memory: the peak grows by far less than the reply. (Under
  // ThreadSanitizer its shadow memory multiplies what the process holds, so the figure
  // says nothing there.)
#if !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peakRssKiB() - peakBefore, 64 * 1024);
#endif

  // The bound applies to the decoded body.
  ClientOptions small = directOptions();
  small.maxBodyBytes = 1 << 20;
  HttpClient bounded(small);
  gw.SetReply({.status = 200, .body = std::string((1 << 20) + 1, 'z'), .gzip = true});
  auto inflated = post(bounded, gw.Url());
  ASSERT_FALSE(inflated.has_value());
  EXPECT_NE(inflated.error().message.find("reply body too large"), std::string::npos)
      << inflated.error();

  gw.SetReply({.status = 200, .body = std::string(1 << 20, 'z'), .gzip = true});
  auto fits = post(bounded, gw.Url());
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(fits->body.size(), 1u << 20);
}

TEST_P(HttpClientPaths, ServesManyConcurrentCallersAndReusesConnections) {
  GatewayStub gw;
  gw.SetHandler(
      [](const RecordedRequest& req) { return StubReply{.body = req.body, .delay = 50ms}; });
  HttpClient client(directOptions());
  constexpr int kCalls = 300;
  std::vector<std::future<Result>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(boost::asio::co_spawn(NextIoContext(),
                                          client.Post(gw.Url(), {}, "call " + std::to_string(i)),
                                          boost::asio::use_future));
  }
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(calls[i].wait_for(60s), std::future_status::ready);
    auto r = calls[i].get();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->body, "call " + std::to_string(i));
  }
  // Sequential calls after the burst ride on kept-alive connections.
  const auto connections = gw.ConnectionCount();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(post(client, gw.Url()).has_value());
  EXPECT_EQ(gw.ConnectionCount(), connections);
}

// Runs one send on a thread outside the pool (as the queue intake does) and waits for it.
Result postFromOwnThread(HttpClient& client, const std::string& url) {
  Result result = Fail("not run");
  std::thread([&] {
    boost::asio::io_context own;
    auto future =
        boost::asio::co_spawn(own, client.Post(url, {}, "outside"), boost::asio::use_future);
    own.run_for(30s);
    if (future.wait_for(0s) == std::future_status::ready) result = future.get();
  }).join();
  return result;
}

TEST_P(HttpClientPaths, SequentialSendsFromAnyThreadShareOneConnection) {
  const auto& certs = testing::Certs();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto gw = tls ? std::make_unique<GatewayStub>(
                        testing::StubTls{.certPem = certs.serverPem, .keyPem = certs.serverKey})
                  : std::make_unique<GatewayStub>();
    gw->SetReply({.status = 200, .body = "ok"});
    ClientOptions options = directOptions();
    options.caFile = certs.caPem;
    HttpClient client(options);
    // One send from each pool thread in turn, then from a thread of its own, twice over.
    for (int round = 0; round < 2; ++round) {
      for (unsigned i = 0; i < IoThreadCount(); ++i) {
        auto f = boost::asio::co_spawn(IoContextAt(i), client.Post(gw->Url(), {}, "pool"),
                                       boost::asio::use_future);
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        auto r = f.get();
        ASSERT_TRUE(r.has_value()) << r.error();
      }
      auto r = postFromOwnThread(client, gw->Url());
      ASSERT_TRUE(r.has_value()) << r.error();
    }
    const auto requests = gw->Requests();
    ASSERT_EQ(requests.size(), 2 * (IoThreadCount() + 1));
    for (const auto& req : requests) EXPECT_EQ(req.connection, 1u) << req.body;
    EXPECT_EQ(gw->ConnectionCount(), 1u);
  }
}

TEST_P(HttpClientPaths, ConcurrentSendsOpenWhatTheyNeedAndIdleConnectionsAreBounded) {
  GatewayStub gw;
  gw.SetReply({.status = 200, .body = "ok", .delay = 300ms});
  ClientOptions options = directOptions();
  options.maxIdleConnections = 5;
  options.idleTimeout = 1500ms;
  HttpClient client(options);
  constexpr std::size_t kCalls = 12;
  std::vector<std::future<Result>> calls;
  for (std::size_t i = 0; i < kCalls; ++i) {
    calls.push_back(boost::asio::co_spawn(IoContextAt(i % IoThreadCount()),
                                          client.Post(gw.Url(), {}, "c"), boost::asio::use_future));
  }
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
    auto r = c.get();
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // Twelve at once need twelve connections; afterwards only five stay open.
  EXPECT_EQ(gw.ConnectionCount(), kCalls);
  EXPECT_TRUE(gw.WaitForOpenConnectionsAtMost(5, 5s)) << gw.OpenConnectionCount();
  EXPECT_EQ(gw.OpenConnectionCount(), 5u);

  // The survivors serve later sends without new connections...
  gw.SetReply({.status = 200, .body = "ok"});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(post(client, gw.Url()).has_value());
  EXPECT_EQ(gw.ConnectionCount(), kCalls);
  // ...and close once idle for the idle limit.
  EXPECT_TRUE(gw.WaitForOpenConnectionsAtMost(0, 10s)) << gw.OpenConnectionCount();
}

// A pool filled with idle connections to one origin makes room for another origin's: its
// sequential sends still share one connection, and the oldest idle connection goes. All
// sends start on one pool thread, which thus holds every connection.
TEST_P(HttpClientPaths, AFullIdlePoolMakesRoomForAnotherOrigin) {
  GatewayStub first, second;
  first.SetReply({.status = 200, .body = "ok", .delay = 200ms});
  ClientOptions options = directOptions();
  options.maxIdleConnections = 2;
  HttpClient client(options);
  auto onFirstThread = [&](std::string url) {
    return boost::asio::co_spawn(IoContextAt(0), client.Post(std::move(url), {}, "c"),
                                 boost::asio::use_future);
  };
  std::vector<std::future<Result>> calls;
  for (int i = 0; i < 2; ++i) calls.push_back(onFirstThread(first.Url()));
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(c.get().has_value());
  }
  ASSERT_EQ(first.ConnectionCount(), 2u);
  ASSERT_TRUE(first.WaitForOpenConnectionsAtMost(2, 5s));

  for (int i = 0; i < 5; ++i) {
    auto call = onFirstThread(second.Url());
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
    auto r = call.get();
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  EXPECT_EQ(second.ConnectionCount(), 1u);
  EXPECT_TRUE(first.WaitForOpenConnectionsAtMost(1, 5s)) << first.OpenConnectionCount();
}

TEST_P(HttpClientPaths, DestroyingTheClientFailsTransfersStillRunning) {
  GatewayStub gw;
  gw.SetReply({.status = 200, .body = "late", .delay = 3000ms});
  auto client = std::make_unique<HttpClient>(directOptions());
  std::vector<std::future<Result>> calls;
  for (unsigned i = 0; i < 4; ++i) {
    calls.push_back(boost::asio::co_spawn(IoContextAt(i % IoThreadCount()),
                                          client->Post(gw.Url(), {}, "x"),
                                          boost::asio::use_future));
  }
  ASSERT_TRUE(gw.WaitForRequests(4, 10s));
  const auto started = std::chrono::steady_clock::now();
  client.reset();
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(2s), std::future_status::ready);
    auto r = c.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "client stopped");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

TEST_P(HttpClientPaths, VerifiesTlsServersAgainstTheConfiguredRoots) {
  const auto& certs = testing::Certs();
  GatewayStub gw(testing::StubTls{.certPem = certs.serverPem, .keyPem = certs.serverKey});
  gw.SetReply({.status = 200, .body = "secure"});

  setenv("SSL_CERT_FILE", certs.caPem.c_str(), 1);
  ClientOptions trusting = ClientOptions::FromEnvironment();
  unsetenv("SSL_CERT_FILE");
  trusting.proxy = ProxySettings{};
  trusting.nativeHttp = GetParam();
  EXPECT_EQ(trusting.caFile, certs.caPem);
  HttpClient client(trusting);
  auto ok = post(client, gw.Url("/tls"), {}, "{}");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->body, "secure");
  ASSERT_EQ(gw.RequestCount(), 1u);
  EXPECT_EQ(gw.Requests()[0].target, "/tls");

  // A server whose chain does not lead to a trusted root gets nothing.
  ClientOptions wrongRoot = directOptions();
  wrongRoot.caFile = certs.otherCaPem;
  HttpClient suspicious(wrongRoot);
  auto refused = post(suspicious, gw.Url("/tls"), {}, "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("Post \"" + gw.Url("/tls") + "\": SSL "))
      << refused.error();
  EXPECT_EQ(gw.RequestCount(), 1u);
}

TEST(HttpClient, OwnConnectionsSendTheBytesLibcurlSends) {
  const std::vector<MethodCase> cases = methodCases();
  const char* const paths[] = {"/api/v2/sendsms?x=1&y=%2F", "", "/a%20b/c", "/?"};
  RawPeer peer;
  for (const bool native : {false, true}) {
    ClientOptions options;
    options.proxy = ProxySettings{};
    options.nativeHttp = native;
    HttpClient client(options);
    for (const char* path : paths) {
      for (const MethodCase& c : cases) {
        HttpRequest r;
        r.method = c.method;
        r.url = peer.Url(path);
        r.headers = c.headers;
        r.body = c.body;
        auto reply = runOnPool(client.Send(std::move(r)));
        ASSERT_TRUE(reply.has_value()) << c.method << " " << path << ": " << reply.error();
        EXPECT_EQ(reply->body, std::string_view(c.method) == "HEAD" ? "" : "ok");
      }
    }
  }
  const auto requests = peer.Requests();
  const std::size_t each = std::size(paths) * cases.size();
  ASSERT_EQ(requests.size(), 2 * each);
  for (std::size_t i = 0; i < each; ++i) {
    EXPECT_EQ(requests[each + i], requests[i]) << "request " << i;
  }
}

TEST_P(HttpClientPaths, AKeptAliveConnectionTheServerClosedIsReplaced) {
  RawPeer peer(RawPeer::kCloseAfterReply);
  HttpClient client(directOptions());
  for (std::size_t i = 0; i < 3; ++i) {
    auto r = post(client, peer.Url("/again"), {}, "{}");
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error();
    EXPECT_EQ(r->body, "ok");
    // The next send starts once the close is on its way (a POST that met a connection
    // closing under it would rightly not be sent again).
    ASSERT_TRUE(peer.WaitForClosedAfterReply(i + 1, 5s));
  }
  EXPECT_EQ(peer.Requests().size(), 3u);  // each sent once on a connection that answered
  EXPECT_EQ(peer.Connections(), 3u);
}

TEST_P(HttpClientPaths, APostTheServerReadButDidNotAnswerIsNotSentAgain) {
  RawPeer peer(RawPeer::kDropSecond);
  HttpClient client(directOptions());
  auto first = post(client, peer.Url("/sms"), {}, "one");
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = post(client, peer.Url("/sms"), {}, "two");  // on the kept-alive connection
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message.find("Empty reply from server"), std::string::npos)
      << second.error();
  ASSERT_EQ(peer.Requests().size(), 2u);  // "two" reached the server once, not twice
  EXPECT_TRUE(peer.Requests()[1].ends_with("two"));

  // A GET may be repeated: it is sent again on a new connection and answered there.
  HttpRequest get;
  get.method = "GET";
  get.url = peer.Url("/status");
  ASSERT_TRUE(runOnPool(client.Send(get)).has_value());  // the new connection's first
  auto again = runOnPool(client.Send(get));              // its second: dropped, then resent
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(peer.Requests().size(), 5u);
}

// A reply nobody asked for, sent on an idle kept-alive connection, is never taken as the
// next request's reply: that connection is not used again, and every send gets its own.
TEST_P(HttpClientPaths, AnUnaskedReplyOnAnIdleConnectionIsNobodysReply) {
  RawPeer peer(RawPeer::kUnaskedAfterReply);
  HttpClient client(directOptions());
  for (std::size_t i = 1; i <= 3; ++i) {
    const std::string body = "send " + std::to_string(i);
    auto r = post(client, peer.Url("/sms"), {}, body);
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error();
    EXPECT_EQ(r->body, body) << i;
    EXPECT_EQ(peer.RequestsWithBody(body), 1u) << i;
    ASSERT_TRUE(peer.WaitForUnasked(i, 5s));
    std::this_thread::sleep_for(50ms);  // the unasked reply has reached the client's side
  }
  EXPECT_EQ(peer.Connections(), 3u);
}

// Under load, with unasked replies landing on connections as they go idle: a caller gets its
// own reply or, when what came cannot be judged, a failure of unknown outcome; never another
// caller's reply, nor the unasked one unless its request crossed it on the wire, and nothing
// is sent twice.
TEST_P(HttpClientPaths, UnderLoadNoCallerGetsAReplyThatIsNotItsOwn) {
  RawPeer peer(RawPeer::kUnaskedAfterReply);
  HttpClient client(directOptions());
  constexpr int kCallers = 8, kEach = 40;
  std::atomic<int> wrong{0}, unjudgeable{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = "caller " + std::to_string(c) + " send " + std::to_string(i);
        auto r = post(client, peer.Url("/sms"), {}, body);
        // Sent just as the unasked reply was on its way: no client can tell it apart.
        const bool crossed = r && r->body == "UNASKED" && peer.CrossedAnUnaskedReply(body);
        if (r && r->body != body && !crossed) {
          ++wrong;
          ADD_FAILURE() << body << " got " << r->body;
        }
        if (!r) {
          ++unjudgeable;
          EXPECT_EQ(r.error().outcome, Outcome::unknown) << r.error();
        }
        EXPECT_LE(peer.RequestsWithBody(body), 1u) << body;
        // Now and then long enough for the connection to go idle and meet an unasked reply.
        std::this_thread::sleep_for(std::chrono::milliseconds((c * 37 + i * 53) % 160));
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(peer.Connections(), 1u) << "no unasked reply met the client";
}

TEST(HttpClient, ATunnelRequestCarriesNoFieldsOfItsOwn) {
  GatewayStub proxy;  // answers the CONNECT itself; what follows is no TLS, so the send fails
  proxy.SetReply({.status = 200});
  ClientOptions options;
  options.proxy = ProxySettings{.httpsProxy = proxy.Url("")};
  HttpClient client(options);
  EXPECT_FALSE(post(client, "https://gateway.invalid/api/v2/sendsms", {}, "{}").has_value());
  ASSERT_GE(proxy.RequestCount(), 1u);
  const RecordedRequest connect = proxy.Requests()[0];
  EXPECT_EQ(connect.method, "CONNECT");
  EXPECT_FALSE(connect.HasHeader("Proxy-Connection"));
}

TEST_P(HttpClientPaths, AReplyWhoseBodyBreaksIsStillAReply) {
  struct Case {
    const char* what;
    std::string reply;
    std::string status;
  };
  const Case cases[] = {
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcde", "200"},
      {"not gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 8\r\n\r\nnot gzip",
       "200"},
      {"refusal cut short", "HTTP/1.1 503 Busy\r\nContent-Length: 20\r\n\r\ntry later", "503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer peer(RawPeer::kCloseAfterReply, c.reply);
    HttpClient client(directOptions());
    auto r = post(client, peer.Url("/sms"), {}, "{}");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(std::to_string(r->status), c.status);
    EXPECT_FALSE(r->bodyError.empty());
    EXPECT_EQ(peer.Requests().size(), 1u);
  }
  RawPeer whole(RawPeer::kAnswerAll);
  HttpClient client(directOptions());
  auto ok = post(client, whole.Url("/sms"), {}, "{}");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(ok->bodyError.empty()) << ok->bodyError;
}

std::string repeated(std::string_view part, int times) {
  std::string out;
  out.reserve(part.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// A head of `count` fields of `size` bytes each.
std::string headWithFields(int count, std::size_t size) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < count; ++i) {
    head += "X-F" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
  }
  return head + "Content-Length: 2\r\n\r\nok";
}

// What a caller gets from a reply, to compare the two paths on the same bytes.
std::string outcomeOf(const Result& r) {
  if (!r) return "error";
  std::string out = std::to_string(r->status) + " [" + r->body + "]";
  if (!r->bodyError.empty()) out += " broken";
  return out;
}

// Replies of odd but readable forms: both paths read each the same way, twice in a row on
// a kept-alive connection where the reply allows one.
TEST(HttpClient, OwnConnectionsReadOddRepliesAsLibcurlDoes) {
  struct Case {
    const char* what;
    std::string reply;
    RawPeer::Mode mode = RawPeer::kAnswerAll;
  };
  const Case cases[] = {
      {"chunk extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=\"1\"\r\nok\r\n1\r\n!\r\n0\r\n"
       "X-Trailer: t\r\n\r\n"},
      {"interim replies first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"HTTP/1.0 read to the end", "HTTP/1.0 200 OK\r\n\r\nold", RawPeer::kCloseAfterReply},
      {"no length, read to the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto eof",
       RawPeer::kCloseAfterReply},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok"},
      {"status without reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok"},
      {"both, after an interim reply",
       "HTTP/1.1 100\n\nHTTP/1.1 201\nContent-Length: 2\r\nX-A: b\n\r\nok"},
      {"a large head within the bounds", headWithFields(1500, 90)},
      {"a long line within the bounds", headWithFields(1, 60 * 1024)},
      {"gzip among identity codings",
       "HTTP/1.1 200 OK\r\nContent-Encoding: identity, GZIP ,identity\r\nContent-Length: 22\r\n\r\n" +
           std::string("\x1f\x8b\x08\x00\xb7\xc3\x38\x6b\x02\xff\xcb\xcf\x06\x00\x47\xdd\xdc\x79"
                       "\x02\x00\x00\x00",
                       22)},
      {"two replies for one request",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 500 Stale\r\nContent-Length: 5\r\n\r\nstale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string want[2], got[2];
    for (const bool native : {false, true}) {
      RawPeer peer(c.mode, c.reply);
      ClientOptions options;
      options.proxy = ProxySettings{};
      options.nativeHttp = native;
      HttpClient client(options);
      for (int i = 0; i < 2; ++i) {
        (native ? got : want)[i] = outcomeOf(post(client, peer.Url("/sms"), {}, "{}"));
      }
    }
    EXPECT_EQ(got[0], want[0]);
    EXPECT_EQ(got[1], want[1]);
    EXPECT_NE(want[0], "error");
  }
}

// Replies the two paths judged apart: both now refuse lengths that disagree, and both
// decode gzip alone, leaving a body in any other coding (or gzip twice) as it came.
TEST(HttpClient, BothPathsJudgeLengthsAndCodingsAlike) {
  const std::string twiceGzipped = testing::GzipStored(testing::GzipStored("ok"));
  const std::string deflated("\x78\x9c\xcb\xcf\x06\x00\x01\x4b\x00\xdb", 10);
  struct Case {
    const char* what;
    std::string reply;
    std::string want;
  };
  const Case cases[] = {
      {"two different lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok!",
       "error: Invalid reply from server: multiple Content-Length"},
      {"deflate", "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: 10\r\n\r\n" +
                      deflated,
       "200 [" + deflated + "]"},
      {"br", "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 6\r\n\r\n\x8b\x7f\x80ok\x03",
       "200 [\x8b\x7f\x80ok\x03]"},
      {"gzip, gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip, gzip\r\nContent-Length: " +
           std::to_string(twiceGzipped.size()) + "\r\n\r\n" + twiceGzipped,
       "200 [" + twiceGzipped + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool native : {false, true}) {
      RawPeer peer(RawPeer::kAnswerAll, c.reply);
      ClientOptions options;
      options.proxy = ProxySettings{};
      options.nativeHttp = native;
      HttpClient client(options);
      auto r = post(client, peer.Url("/sms"), {}, "{}");
      std::string got = outcomeOf(r);
      if (!r) got += r.error().message.substr(r.error().message.find("\": ") + 1);
      EXPECT_EQ(got, c.want) << (native ? "own connections" : "libcurl");
    }
  }
}

// A certificate that names its host only in the subject CN, without subjectAltName, is
// refused on both paths, as current clients refuse it.
TEST_P(HttpClientPaths, RefusesACertificateWithoutSubjectAltName) {
  const auto& certs = testing::Certs();
  GatewayStub gw(testing::StubTls{.certPem = certs.cnOnlyPem, .keyPem = certs.cnOnlyKey});
  gw.SetReply({.status = 200, .body = "secure"});
  ClientOptions options = directOptions();
  options.caFile = certs.caPem;
  HttpClient client(options);
  std::string url = gw.Url("/tls");
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  auto r = post(client, url, {}, "{}");
  ASSERT_FALSE(r.has_value()) << r->body;
  EXPECT_TRUE(r.error().message.starts_with("Post \"" + url + "\": SSL ")) << r.error();
  EXPECT_EQ(r.error().outcome, Outcome::notDelivered);
  EXPECT_EQ(gw.RequestCount(), 0u);
}

// A reply the client cannot judge, or whose head is past the bounds (300 KiB in all, 64 KiB
// a line), ends the send at once, not at the exchange limit (nor by taking the process down).
TEST_P(HttpClientPaths, RefusesRepliesItCannotJudge) {
  struct Case {
    std::string reply;
    bool ownConnectionsOnly = false;
  };
  const Case cases[] = {
      {"HTTP/1.1 099 Early\r\nContent-Length: 2\r\n\r\nok"},
      {"HTTP/1.1 000 None\r\nContent-Length: 2\r\n\r\nok"},
      {"HTTP/1.1 1000 Long\r\nContent-Length: 2\r\n\r\nok"},
      {headWithFields(1, 110 * 1024)},
      {headWithFields(4000, 90)},
      // Within libcurl's bound, but more than the parser of the client's own connections
      // holds in one field: refused there.
      {headWithFields(1, 70 * 1024), true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: " +
           std::string(70 * 1024, 't') + "\r\n\r\n",
       true},
      // Trailers past the head's bound, in many small fields.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" +
       repeated("X-T: ttttttttttttttttttttttttttttttt\r\n", 12'000) + "\r\n"},
      // A chunk line of 10 kB, leading zeros.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(10'000, '0') +
       "2\r\nok\r\n0\r\n\r\n"},
      // Interim replies past the head's bound before the final one.
      {repeated("HTTP/1.1 100 Continue\r\n\r\n", 16'000) +
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
  };
  for (const auto& [reply, ownConnectionsOnly] : cases) {
    if (ownConnectionsOnly && !GetParam()) continue;
    SCOPED_TRACE(reply.substr(0, 40));
    RawPeer peer(RawPeer::kAnswerAll, reply);
    ClientOptions options = directOptions();
    options.exchangeTimeout = 20s;
    HttpClient client(options);
    const auto started = std::chrono::steady_clock::now();
    auto r = post(client, peer.Url("/sms"), {}, "{}");
    ASSERT_FALSE(r.has_value()) << r->status;
    EXPECT_EQ(r.error().message.find("timed out"), std::string::npos) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

// A failure says whether the request can have reached the server: not when no connection
// was made or the request was refused before sending; possibly when it went out whole and
// what came back cannot be judged. Each misbehaving peer received the request once.
TEST_P(HttpClientPaths, AFailureTellsWhetherTheRequestCanHaveArrived) {
  struct Case {
    const char* what;
    RawPeer::Mode mode;
    std::string reply;
  };
  const std::string over = std::string(4096, 'x');
  const Case afterSending[] = {
      {"reset after reading the request", RawPeer::kResetAfterRequest, ""},
      {"never answers", RawPeer::kNeverAnswer, ""},
      {"junk status line", RawPeer::kCloseAfterReply, "JUNK\r\n\r\n"},
      {"HTTP/0.9", RawPeer::kCloseAfterReply, "ok\r\n"},
      {"bad chunk", RawPeer::kCloseAfterReply,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nok\r\n0\r\n\r\n"},
      {"NUL in a header", RawPeer::kCloseAfterReply,
       std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 2\r\n\r\nok", 50)},
      {"body past the bound", RawPeer::kAnswerAll,
       "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + over},
      {"gzip body past the bound", RawPeer::kAnswerAll,
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(testing::GzipStored(over).size()) + "\r\n\r\n" +
           testing::GzipStored(over)},
      {"too many header fields", RawPeer::kAnswerAll, headWithFields(4000, 90)},
  };
  for (const Case& c : afterSending) {
    SCOPED_TRACE(c.what);
    RawPeer peer(c.mode, c.reply);
    ClientOptions options = directOptions();
    options.exchangeTimeout = 1s;
    options.maxBodyBytes = 1024;
    HttpClient client(options);
    auto r = post(client, peer.Url("/sms"), {}, "{\"n\":1}");
    ASSERT_FALSE(r.has_value()) << r->status;
    EXPECT_EQ(r.error().outcome, Outcome::unknown) << r.error();
    EXPECT_EQ(peer.RequestsWithBody("{\"n\":1}"), 1u);
  }

  HttpClient client(directOptions());
  const unsigned short closedPort = [] {
    GatewayStub gone;
    return gone.Port();
  }();
  for (const std::string url : {"http://127.0.0.1:" + std::to_string(closedPort) + "/",
                                std::string("http://gateway.invalid/sms"),
                                std::string("127.0.0.1:1/no-scheme")}) {
    auto r = post(client, url, {}, "{}");
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().outcome, Outcome::notDelivered) << r.error();
  }
}

TEST_P(HttpClientPaths, RefusesRequestsThatWouldLeakOrInjectAndHidesPasswords) {
  GatewayStub gw;
  HttpClient client(directOptions());
  const std::string noScheme = "127.0.0.1:" + std::to_string(gw.Port()) + "/api/v2/sendsms";
  auto guessed = post(client, noScheme, {{"authkey", "secret"}}, "{}");
  ASSERT_FALSE(guessed.has_value());
  EXPECT_EQ(guessed.error().message,
            "Post \"" + noScheme + "\": unsupported protocol scheme \"\"");

  for (const char* value : {"k\r\nX-Injected: 1", "k\nX-Injected: 1", "k\rX"}) {
    auto injected = post(client, gw.Url(), {{"authkey", value}}, "{}");
    ASSERT_FALSE(injected.has_value()) << value;
    EXPECT_EQ(injected.error().message,
              "Post \"" + gw.Url() + "\": invalid header value for \"Authkey\"");
  }
  EXPECT_EQ(gw.RequestCount(), 0u);

  const unsigned short closedPort = [] {
    GatewayStub gone;
    return gone.Port();
  }();
  const std::string withPassword =
      "http://user:s3cret@127.0.0.1:" + std::to_string(closedPort) + "/x";
  auto refused = post(client, withPassword, {}, "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with(
      "Post \"http://user:xxxxx@127.0.0.1:" + std::to_string(closedPort) + "/x\": "))
      << refused.error();
  EXPECT_EQ(refused.error().message.find("s3cret"), std::string::npos);
}

TEST(HttpClient, SharedIsCreatedOnceEvenWhenFirstCallsRace) {
  std::vector<HttpClient*> seen(16);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of a vector that is already full size, so joining is all
  // the synchronisation the results need.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &HttpClient::Shared(); });
  for (auto& t : threads) t.join();
  for (auto* c : seen) EXPECT_EQ(c, seen[0]);
}

INSTANTIATE_TEST_SUITE_P(Paths, HttpClientPaths, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OwnConnections" : "Libcurl";
                         });

}  // namespace
}  // namespace tidewell::platform::httpclient
