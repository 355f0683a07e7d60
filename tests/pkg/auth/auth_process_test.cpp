// Who may send, through the real service binary: API keys and signed tokens over plain
// HTTP/1.1, HTTPS with HTTP/1.1 and HTTP/2 (curl) and the Unix socket (raw clients); the
// refusal answered from the request head while the body is never sent; no delivery for a
// refused request (an SMS gateway stand-in counts them); the rate limit with Retry-After;
// the refusals counted on the metrics endpoint, never logged at info level, one debug line
// each in debug mode; the served document; and the settings that stop the start.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/auth/token_fixture.hpp"
#include "service_process.hpp"
#include "support/gateway_stub.hpp"
#include "support/test_certs.hpp"
#include "test_client.hpp"

namespace tidewell::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using auth::testing::HexSha256;
using auth::testing::Keys;
using auth::testing::MakeTokens;
using auth::testing::Now;

// openssl rand -hex 32; the service is given its digest only.
constexpr char kKey[] = "5b1f0c3e9a7d2b4f6e8a0c1d3f5b7a9e2c4d6f8a0b1c3e5d7f9a2b4c6d8e0f1a";

const std::string kNotification = R"({"recipient":"tel:5550001","message":"hello"})";

// Builds the raw bytes of one request. Headers come without their line ends, which are added here;
// with body set, the length is taken from kNotification, so changing that text needs no change
// here.
std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers = {}, bool body = false) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: test\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  if (body)
    r += "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(kNotification.size()) + "\r\n";
  return r + "\r\n" + (body ? kNotification : "");
}

// Takes the client by value, so each call uses up its own connection. A failed connect or send
// gives a default Reply instead of stopping the test, and the caller's check of the status has to
// catch it.
Reply exchange(RawClient client, const std::string& raw) {
  if (!client.Connected() || !client.Send(raw)) return {};
  return ParseReply(client.ReadResponse(20s));
}

// A body that is no JSON object with a message comes back whole in angle brackets, so a failed
// search for a word can still print what was received.
std::string messageOf(const Reply& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("message")) return "<" + r.body + ">";
  return std::string(v.at("message").as_string());
}

// One exchange with curl over HTTPS: "<status> <http version>", then the reply's head.
std::string curlTls(int port, const char* version, const std::vector<std::string>& headers,
                    bool post) {
  // The body is dropped and the head goes to standard output. The -w format starts with a newline,
  // which puts status and version on a line of their own for lastLine to pick out.
  std::vector<std::string> argv{"curl",
                                "-sS",
                                "--max-time",
                                "10",
                                version,
                                "--cacert",
                                Certs().caPem,
                                "-o",
                                "/dev/null",
                                "-D",
                                "-",
                                "-w",
                                "\n%{http_code} %{http_version}"};
  for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
  // Giving curl data with -d makes the request a POST; without it the same URL is fetched with
  // GET.
  if (post) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "-d", kNotification});
  argv.push_back("https://127.0.0.1:" + std::to_string(port) + "/tidewell/v1/notification");
  // Errors are appended after the output, so when curl fails its message becomes the last line and
  // the comparison with a status such as "200 2" fails visibly.
  ProcessResult r = RunProcess(argv, 20s);
  return r.out + r.err;
}

// Without a newline rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
std::string lastLine(const std::string& text) { return text.substr(text.rfind('\n') + 1); }

// Looks for the full series, labels included, followed by a space, and stod reads up to the end of
// the number. An absent series gives -1, which differs from one exposed with the value 0.
double sample(const std::string& exposition, const std::string& series) {
  auto at = exposition.find(series + " ");
  return at == std::string::npos ? -1 : std::stod(exposition.substr(at + series.size() + 1));
}

TEST(AuthProcess, KeysAndTokensOverEveryTransport) {
  const auto& k = Keys();
  const std::int64_t now = Now();
  // The order matters, as the cases below use the index: 0 is accepted, 1 lacks the notify scope,
  // 2 expired ten minutes ago. The last one carries the right scope, so only its expiry can refuse
  // it.
  const auto tokens = MakeTokens(
      {json::object{{"alg", "RS256"},
                    {"key", k.rsaPrivate},
                    {"claims", {{"sub", "svc"}, {"exp", now + 600}, {"scope", "openid notify"}}}},
       json::object{{"alg", "RS256"},
                    {"key", k.rsaPrivate},
                    {"claims", {{"sub", "svc"}, {"exp", now + 600}, {"scope", "openid"}}}},
       json::object{{"alg", "RS256"},
                    {"key", k.rsaPrivate},
                    {"claims", {{"sub", "svc"}, {"exp", now - 600}, {"scope", "notify"}}}}});
  const std::string& token = tokens[0];
  // The gateway has to exist before the service, whose environment takes its URL.
  GatewayStub gateway;
  gateway.SetReply(StubReply{.status = 200, .body = R"({"type":"success"})"});
  TempDir dir;
  const std::string socket = dir.Path("tw.sock");
  Service service(dir,
                  {"KAFKA_ENABLED=false", "AUTH_API_KEYS=billing:" + HexSha256(kKey),
                   "AUTH_JWT=true", "SETTINGS_KEYCLOAK_PUBKEYPATH=" + k.rsaPublic,
                   "AUTH_JWT_SCOPE=notify", "METRICS_LISTEN=127.0.0.1:0", "ENABLE_SMS=true",
                   "SMS_URL=" + gateway.Url("/api/v2/sendsms")},
                  {"--scheme=http", "--scheme=unix", "--scheme=https", "--host=127.0.0.1",
                   "--port=0", "--socket-path=" + socket, "--tls-certificate=" + Certs().serverPem,
                   "--tls-key=" + Certs().serverKey});
  // All listeners were started on port 0, so the real numbers have to be asked for, the two API
  // listeners told apart by scheme.
  const int api = service.Port("Tidewell");
  const int ops = service.Port("metrics");
  const int tls = service.Port("Tidewell", "https");
  ASSERT_TRUE(api > 0 && ops > 0 && tls > 0) << service.Child().Stderr();

  // The refusal comes from the head alone: the body announced is never sent, the answer
  // comes anyway and the connection ends after it.
  {
    RawClient client = RawClient::Tcp(api);
    // Announces 100000 bytes and sends 13 of them. A service that waited for the body before
    // checking credentials would leave ReadResponse without an answer until its timeout.
    ASSERT_TRUE(client.Send(
        "POST /tidewell/v1/notification HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
        "Content-Length: 100000\r\n\r\n{\"recipient\":"));
    Reply r = ParseReply(client.ReadResponse(10s));
    EXPECT_EQ(r.status, 401) << r.head;
    EXPECT_NE(r.head.find("WWW-Authenticate: Bearer realm=\"tidewell\""), std::string::npos);
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos);
    // rfind with position 0 tests only the start of the body, so the wording of the message stays
    // free.
    EXPECT_EQ(r.body.rfind(R"({"code":401,"message":")", 0), 0u) << r.body;
    // The connection has to end, since the rest of the announced body could still arrive and would
    // be taken for the next request.
    EXPECT_TRUE(client.ReadUntilClosed(10s).has_value());
  }
  // Requests without a body keep their connection: two pipelined refusals, one connection.
  {
    RawClient client = RawClient::Tcp(api);
    // Both requests leave in one Send, so the second reply can only arrive if the first refusal
    // left the connection open. The replies come in request order: no credential first, then an
    // unknown key.
    ASSERT_TRUE(client.Send(request("GET", "/tidewell/v1/notification") +
                            request("GET", "/tidewell/v1/notification", {"X-API-Key: guess"})));
    EXPECT_NE(messageOf(ParseReply(client.ReadResponse(10s))).find("missing"), std::string::npos);
    Reply second = ParseReply(client.ReadResponse(10s));
    EXPECT_EQ(second.status, 401);
    EXPECT_NE(messageOf(second).find("not known"), std::string::npos) << second.body;
  }
  // The POST above was refused, so nothing may have reached the gateway yet.
  EXPECT_EQ(gateway.RequestCount(), 0u);

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    const char* says;  // in the message of a refusal
  };
  // The same key is accepted in either header, so a bearer value may be a key or a signed token. A
  // valid token lacking the scope gets 403, an expired one 401.
  const std::vector<Case> cases = {
      {"key in X-API-Key", {std::string("X-API-Key: ") + kKey}, 200, ""},
      {"key as bearer", {std::string("Authorization: Bearer ") + kKey}, 200, ""},
      {"token", {"Authorization: Bearer " + token}, 200, ""},
      {"token without the scope", {"Authorization: Bearer " + tokens[1]}, 403, "scope"},
      {"expired token", {"Authorization: Bearer " + tokens[2]}, 401, "expired"},
  };
  // Running total of the POSTs answered with 200, compared with what the gateway has seen: 3 after
  // this loop, 4 after the HTTPS requests.
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    Reply r = exchange(RawClient::Tcp(api),
                       request("POST", "/tidewell/v1/notification", c.headers, true));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) ++delivered;
    if (c.status != 200)
      EXPECT_NE(messageOf(r).find(c.says), std::string::npos) << c.name << r.body;
  }
  // Read without waiting, so it relies on the gateway having been called before each 200 is sent.
  EXPECT_EQ(gateway.RequestCount(), delivered);

  // HTTPS with HTTP/2 and HTTP/1.1.
  std::string h2 = curlTls(tls, "--http2", {}, true);
  // curl prints the version as 2 or 1.1, so the line also proves which protocol was negotiated,
  // not just the status.
  EXPECT_EQ(lastLine(h2), "401 2") << h2;
  // HTTP/2 carries header names in lower case, unlike the same check over plain HTTP above.
  EXPECT_NE(h2.find("www-authenticate: Bearer realm=\"tidewell\""), std::string::npos) << h2;
  EXPECT_EQ(lastLine(curlTls(tls, "--http2", {"Authorization: Bearer " + token}, true)), "200 2");
  // A GET is refused for the missing scope too, and counts as the second forbidden request in the
  // metrics.
  EXPECT_EQ(lastLine(curlTls(tls, "--http2", {"Authorization: Bearer " + tokens[1]}, false)),
            "403 2");
  EXPECT_EQ(lastLine(curlTls(tls, "--http1.1", {std::string("X-API-Key: ") + kKey}, false)),
            "200 1.1");
  // Of the four HTTPS requests only the POST with the good token delivers: one POST was refused
  // and the other two are GETs.
  delivered += 1;
  EXPECT_TRUE(gateway.WaitForRequests(delivered, 10s));

  // The Unix socket needs credentials like the others.
  EXPECT_EQ(exchange(RawClient::Unix(socket), request("GET", "/tidewell/v1/notification")).status,
            401);
  EXPECT_EQ(exchange(RawClient::Unix(socket), request("GET", "/tidewell/v1/notification",
                                                      {std::string("X-API-Key: ") + kKey}))
                .status,
            200);
  // The open paths, and the document that says which operations need a caller.
  EXPECT_EQ(exchange(RawClient::Tcp(api), request("GET", "/tidewell/v1/docs")).status, 200);
  Reply document = exchange(RawClient::Tcp(api), request("GET", "/swagger.json"));
  ASSERT_EQ(document.status, 200);
  json::value doc = json::parse(document.body);
  // The two entries are separate objects in the list, which in OpenAPI means that either one is
  // enough; both names in one object would demand both.
  EXPECT_EQ(doc.at("paths").at("/notification").at("post").at("security"),
            json::parse(R"([{"hasRole":[]},{"bearer":[]}])"));
  EXPECT_FALSE(doc.at("paths").at("/health").at("get").as_object().contains("security"));

  Reply metrics = exchange(RawClient::Tcp(ops), request("GET", "/metrics"));
  // The counts are exact, so a refused request added above changes them. The four missing are the
  // POST with the unsent body, the first pipelined GET, the HTTP/2 POST and the socket GET; the
  // two forbidden are one over HTTP and one over HTTPS. Rate expects 0, not -1, so the series must
  // be present before its first refusal. In the request counts below, the four 401 over plain HTTP
  // are that POST, both pipelined GETs and the expired token.
  for (const auto& [reason, count] : std::vector<std::pair<std::string, double>>{
           {"missing", 4}, {"invalid", 1}, {"expired", 1}, {"forbidden", 2}, {"rate", 0}})
    EXPECT_EQ(sample(metrics.body, "tidewell_auth_refused_total{reason=\"" + reason + "\"}"), count)
        << reason << "\n"
        << metrics.body;
  // The refusals are responses of the API in the request counts too.
  for (const auto& [series, count] : std::vector<std::pair<std::string, double>>{
           {R"(tidewell_http_requests_total{code="401",listener="http",proto="1.1"})", 4},
           {R"(tidewell_http_requests_total{code="403",listener="http",proto="1.1"})", 1},
           {R"(tidewell_http_requests_total{code="401",listener="unix",proto="1.1"})", 1},
           {R"(tidewell_http_requests_total{code="401",listener="https",proto="2"})", 1},
           {R"(tidewell_http_requests_total{code="403",listener="https",proto="2"})", 1}})
    EXPECT_EQ(sample(metrics.body, series), count) << series;

  // Nothing of a refusal at info level, and no credential anywhere in the output.
  service.Child().Signal(SIGTERM);
  // Besides checking the clean exit after SIGTERM, waiting here makes sure the output read next is
  // complete.
  EXPECT_EQ(service.Child().Wait(20s), 0);
  const std::string output = service.Child().Stderr() + service.Child().Stdout();
  EXPECT_EQ(output.find("refused"), std::string::npos) << output;
  // The digest from the settings is searched for as well as the key itself, and tokens[1] stands
  // for a credential that was refused.
  for (const std::string& secret : {std::string(kKey), HexSha256(kKey), token, tokens[1]})
    EXPECT_EQ(output.find(secret), std::string::npos);
}

TEST(AuthProcess, TrustedSocketRateLimitAndDebugLines) {
  GatewayStub gateway;
  gateway.SetReply(StubReply{.status = 200, .body = R"({"type":"success"})"});
  TempDir dir;
  const std::string socket = dir.Path("tw.sock");
  // At one request a second with a burst of 2, two requests pass back to back and a third is
  // refused. DEBUG=1 turns on the refusal lines counted at the end.
  Service service(dir,
                  {"KAFKA_ENABLED=false", "AUTH_API_KEYS=billing:" + HexSha256(kKey),
                   "AUTH_TRUST_UNIX_SOCKET=true", "AUTH_RATE_LIMIT=1/s", "AUTH_RATE_BURST=2",
                   "DEBUG=1", "ENABLE_SMS=true", "SMS_URL=" + gateway.Url("/api/v2/sendsms")},
                  {"--scheme=http", "--scheme=unix", "--host=127.0.0.1", "--port=0",
                   "--socket-path=" + socket});
  const int api = service.Port("Tidewell");
  ASSERT_GT(api, 0) << service.Child().Stderr();

  // The same request without credentials passes on the socket and is refused over TCP, so the
  // setting opens only the socket. The 401 is also the first of the two debug lines expected
  // below.
  EXPECT_EQ(exchange(RawClient::Unix(socket), request("GET", "/tidewell/v1/notification")).status,
            200);
  EXPECT_EQ(exchange(RawClient::Tcp(api), request("GET", "/tidewell/v1/notification")).status, 401);

  // A burst of two, then 429 with the wait, no delivery; served again after the wait.
  const std::vector<std::string> key{std::string("X-API-Key: ") + kKey};
  // These two use up the burst. The third has to follow at once: a pause of about a second would
  // earn a request back and turn the expected 429 into a 200.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(exchange(RawClient::Tcp(api), request("POST", "/tidewell/v1/notification", key, true))
                  .status,
              200);
  Reply over =
      exchange(RawClient::Tcp(api), request("POST", "/tidewell/v1/notification", key, true));
  EXPECT_EQ(over.status, 429);
  std::smatch m;
  // Has to stop the test when the header is absent, as stoi would throw on an empty match. The
  // matches point into over.head, which therefore has to stay unchanged while m is used.
  ASSERT_TRUE(std::regex_search(over.head, m, std::regex("\r\nRetry-After: (\\d+)"))) << over.head;
  const int wait = std::stoi(m[1]);
  // The lower bound rules out a wait of 0, which would tell the client to retry at once; at one
  // request a second more than 2 would be too long.
  EXPECT_TRUE(wait >= 1 && wait <= 2) << wait;
  EXPECT_EQ(json::parse(over.body).at("code").as_int64(), 429);
  // Still 2, so the request over the limit was turned away before any delivery.
  EXPECT_EQ(gateway.RequestCount(), 2u);
  // Sleeps exactly as long as the header said, so the 200 that follows shows that the announced
  // wait is enough.
  std::this_thread::sleep_for(std::chrono::seconds(wait));
  EXPECT_EQ(
      exchange(RawClient::Tcp(api), request("POST", "/tidewell/v1/notification", key, true)).status,
      200);
  EXPECT_TRUE(gateway.WaitForRequests(3, 10s));

  // One debug line per refusal, with its reason and no credential.
  service.Child().Signal(SIGTERM);
  EXPECT_EQ(service.Child().Wait(20s), 0);
  const std::string err = service.Child().Stderr();
  std::vector<std::string> lines;
  // The match stops at the line's end, so each one is a single line and the size of the list is
  // the number of refusals logged.
  const std::regex refusedLine("auth: refused [^\n]*");
  for (std::sregex_iterator it(err.begin(), err.end(), refusedLine), end; it != end; ++it)
    lines.push_back(it->str());
  // Exactly two, in request order: the TCP request without a key, then the POST over the limit.
  // The check must stop the test, because both entries are indexed below.
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_NE(lines[0].find("(missing)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("(rate)"), std::string::npos) << lines[1];
  EXPECT_EQ(err.find(kKey), std::string::npos);
}

TEST(AuthProcess, SettingsThatStopTheStart) {
  const auto& k = Keys();
  TempDir dir;
  struct Case {
    std::vector<std::string> env;
    int status;
    const char* names;
  };
  // Each case breaks one thing. An unusable key file ends with status 1: absent, an Ed25519 key,
  // or a private key in place of the public one. A malformed value ends with 2: a digest cut to 62
  // digits, or a rate that is no number. The rate case has a valid key, so only the rate can be at
  // fault.
  const Case cases[] = {
      {{"AUTH_JWT=true", "SETTINGS_KEYCLOAK_PUBKEYPATH=" + dir.Path("absent.pub")},
       1,
       "keycloak.pubkeypath"},
      {{"AUTH_JWT=true"}, 1, "keycloak.pubkeypath"},  // the default path, not there
      {{"AUTH_JWT=true", "SETTINGS_KEYCLOAK_PUBKEYPATH=" + k.ed25519Public},
       1,
       "keycloak.pubkeypath"},
      {{"AUTH_JWT=true", "SETTINGS_KEYCLOAK_PUBKEYPATH=" + k.rsaPrivate}, 1, "keycloak.pubkeypath"},
      {{"AUTH_API_KEYS=billing:" + HexSha256(kKey).substr(2)}, 2, "auth.apiKeys"},
      {{"AUTH_RATE_LIMIT=fast", "AUTH_API_KEYS=billing:" + HexSha256(kKey)}, 2, "auth.rateLimit"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env{"KAFKA_ENABLED=false"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    Service service(dir, env, {"--scheme=http", "--host=127.0.0.1", "--port=0"});
    // No signal is sent, so the service has to end by itself within the 20 seconds.
    EXPECT_EQ(service.Child().Wait(20s), c.status) << c.names;
    const std::string output = service.Child().Stderr() + service.Child().Stdout();
    // The output must name the setting at fault, in its dotted form and not as the environment
    // variable that set it.
    EXPECT_NE(output.find(c.names), std::string::npos) << output;
    EXPECT_EQ(output.find("Serving"), std::string::npos) << output;
  }
  // The key file alone, without auth.jwt, is not read.
  Service plain(dir,
                {"KAFKA_ENABLED=false", "SETTINGS_KEYCLOAK_PUBKEYPATH=" + dir.Path("absent.pub")},
                {"--scheme=http", "--host=127.0.0.1", "--port=0"});
  // A port shows that the service is listening, with the same absent path that stopped the first
  // case.
  EXPECT_GT(plain.Port("Tidewell"), 0) << plain.Child().Stderr();
}

}  // namespace
}  // namespace tidewell::testing
