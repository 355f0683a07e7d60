#include "pkg/services/sms_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>

#include "config/config.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/io_pool.hpp"
#include "support/gateway_stub.hpp"

namespace tidewell::services {
namespace {

using namespace std::chrono_literals;
using config::Config;
using testing::GatewayStub;
using testing::StubReply;

// The shared client reads proxies once: make sure none from the surroundings is used, so
// that a name under .invalid is never sent anywhere.
[[maybe_unused]] const bool kNoProxies = [] {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    unsetenv(name);
  }
  // The value is unused; initialising a namespace-scope constant makes the loop run during static
  // initialisation, ahead of the tests.
  return true;
}();

// The failure's message, or nothing when the send reported success.
std::optional<std::string> failureOf(const SmsResult& r) {
  if (r) return std::nullopt;
  return r.error().error.message;
}

SmsResult send(std::string number, std::string message) {
  auto future = boost::asio::co_spawn(platform::NextIoContext(), SendSMS(number, message),
                                      boost::asio::use_future);
  if (future.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "SendSMS did not finish";
    std::abort();
  }
  return future.get();
}

// Log lines as "level=... msg=..." (the time dropped).
class LogCapture {
 public:
  // Installs the sink for as long as the object lives. The lambda keeps a pointer to this object,
  // so the destructor has to take the sink away again.
  LogCapture() {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      // Drops everything before "level=", so "time=t level=info" loses seven characters. If the
      // text is missing, find gives npos, min turns that into the line's length, and an empty line
      // is stored.
      line.remove_prefix(std::min(line.size(), line.find("level=")));
      if (line.ends_with('\n')) line.remove_suffix(1);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSinkForTesting(nullptr); }

  // Builds the expected line with the logger's own formatter, so quoting and escaping follow the
  // same rules as in the captured lines.
  static std::string Entry(log::Level level, std::string_view message) {
    std::string line = log::FormatLogfmtLine("t", level, message);
    return line.substr(line.find("level="));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Works on the copy from Lines(), so the lock is not held while comparing. Each match adds one,
  // as a bool converts to 1.
  std::size_t Count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& l : Lines()) n += l.starts_with(prefix);
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The quote is left open on purpose: this is a prefix for Count, matching any message that starts
// with "Response".
const std::string kInfoResponse = "level=info msg=\"Response";
const std::string kError = "level=error";

class SmsServiceTest : public ::testing::Test {
 protected:
  // The settings are global and nothing restores them after a test, so every field the tests
  // change is set again here.
  void SetUp() override {
    Config.SmsAPI.Enable = true;
    Config.SmsAPI.URL = gw_.Url("/api/v2/sendsms");
    Config.SmsAPI.AuthKey = "s3cr3t-auth-key";
    Config.SmsAPI.RequestTemplate = R"({"to":"{{.to}}","message":"{{.message}}"})";
    gw_.SetReply({.status = 200, .body = R"({"a":"SUCCESSFUL"})"});
  }

  GatewayStub gw_;
  // Declared after gw_ and so destroyed before it: the sink is gone by the time the gateway shuts
  // down.
  LogCapture logs_;
};

TEST_F(SmsServiceTest, DisabledSendsNothing) {
  Config.SmsAPI.Enable = false;
  SmsResult r = send("123", "Hi");
  ASSERT_TRUE(r) << r.error().error;
  EXPECT_FALSE(*r);
  EXPECT_EQ(logs_.Lines(),
            std::vector{LogCapture::Entry(log::Level::Info, "SMS notifier disabled")});
  EXPECT_FALSE(gw_.WaitForRequests(1, 200ms));
}

TEST_F(SmsServiceTest, PostsTheRequestWithBothHeadersAndLogsItWithoutTheKey) {
  SmsResult r = send("123", "Hi");
  ASSERT_TRUE(r) << r.error().error;
  ASSERT_EQ(gw_.RequestCount(), 1u);
  const auto req = gw_.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v2/sendsms");
  EXPECT_EQ(req.body, R"({"message":"Hi","to":"123"})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Authkey"), "s3cr3t-auth-key");

  const auto lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], LogCapture::Entry(log::Level::Info,
                                        "SMS request " + Config.SmsAPI.URL +
                                            "map[Content-Type:application/json] map[message:Hi "
                                            "to:123]"));
  EXPECT_EQ(lines[1], LogCapture::Entry(log::Level::Info, "Response map[a:SUCCESSFUL]"));
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
}

TEST_F(SmsServiceTest, EmptyAuthKeyIsStillSent) {
  Config.SmsAPI.AuthKey.clear();
  ASSERT_TRUE(send("123", "Hi"));
  ASSERT_EQ(gw_.RequestCount(), 1u);
  EXPECT_TRUE(gw_.Requests()[0].HasHeader("authkey"));
  EXPECT_EQ(gw_.Requests()[0].Header("authkey"), "");
}

TEST_F(SmsServiceTest, BodyIsTheTemplateOutputRewritten) {
  struct Case {
    const char* name;
    std::string requestTemplate, number, message;
    std::string body;
    bool errorLogged;
  };
  const Case cases[] = {
      {"sorted members", R"({"to":"{{.to}}","message":"{{.message}}"})", "123", "Hi",
       R"({"message":"Hi","to":"123"})", false},
      {"number slot", R"({"to":{{.to}}})", "919876543210", "x", R"({"to":919876543210})", false},
      {"number through a double", R"({"to":{{.to}}})", "12345678901234567", "x",
       R"({"to":12345678901234568})", false},
      {"number too small for a double", R"({"x":1e-400,"to":{{.to}}})", "1", "x",
       R"({"to":1,"x":0})", false},
      {"unknown key", R"({"n":"{{.name}}"})", "1", "x", R"({"n":"\u003cno value\u003e"})", false},
      {"ampersand", R"({"t":"a&b","z":{"y":[1,2.5]}})", "1", "x",
       R"({"t":"a\u0026b","z":{"y":[1,2.5]}})", false},
      // Inserted values are escaped for JSON texts, so a quote stays inside its string.
      {"quote in message", R"({"message":"{{.message}}"})", "1", R"(Hi","sender":"BANK)",
       R"({"message":"Hi\",\"sender\":\"BANK"})", false},
      {"control characters", R"({"message":"{{.message}}"})", "1", "a\nb\tc\\",
       R"({"message":"a\nb\tc\\"})", false},
      {"empty template", "", "1", "x", "null", true},
      {"does not parse", R"({"to":"{{.to"})", "1", "x", "null", true},
      {"not an object", R"([{{.to}}])", "1", "x", "null", true},
      {"trailing text", R"({"to":1} x)", "1", "x", "null", true},
      {"null", "null", "1", "x", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config.SmsAPI.RequestTemplate = c.requestTemplate;
    const auto before = gw_.RequestCount();
    const auto errorsBefore = logs_.Count(kError);
    SmsResult r = send(c.number, c.message);
    ASSERT_TRUE(r) << r.error().error;
    ASSERT_EQ(gw_.RequestCount(), before + 1);
    EXPECT_EQ(gw_.Requests().back().body, c.body);
    EXPECT_EQ(logs_.Count(kError) - errorsBefore, c.errorLogged ? 1u : 0u);
  }
}

// The template is parsed once per text and thread; what the calls do stays per call.
TEST_F(SmsServiceTest, TemplateOutcomeFollowsTheTextOnEveryCall) {
  const unsigned calls = 2 * platform::IoThreadCount();  // every pool thread twice
  const std::pair<std::string, bool> templates[] = {
      {R"({"to":"{{.to"})", false}, {R"({"to":"{{.to}}"})", true}, {R"({"to":"{{.to"})", false}};
  for (const auto& [text, parses] : templates) {
    SCOPED_TRACE(text);
    Config.SmsAPI.RequestTemplate = text;
    const auto errorsBefore = logs_.Count(kError);
    const auto requestsBefore = gw_.RequestCount();
    for (unsigned i = 0; i < calls; ++i) ASSERT_TRUE(send("42", "x"));
    EXPECT_EQ(logs_.Count(kError) - errorsBefore, parses ? 0u : calls);
    const auto requests = gw_.Requests();
    ASSERT_EQ(requests.size(), requestsBefore + calls);
    for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].body, parses ? R"({"to":"42"})" : "null");
    }
  }
}

TEST_F(SmsServiceTest, PayloadKeepsNumbersAsDoubles) {
  Config.SmsAPI.RequestTemplate = R"({"to":{{.to}},"m":"{{.message}}"})";
  // The message comes first and the number second here, the reverse of SendSMS.
  auto payload = GetSmsRequestPayload("hello", "42");
  ASSERT_TRUE(payload);
  // The slot is unquoted, so 42 is a JSON number in the template output; it is kept as the double
  // 42.0, not as an integer.
  EXPECT_TRUE(payload->at("to").is_double());
  EXPECT_EQ(payload->at("to").as_double(), 42.0);
  EXPECT_EQ(payload->at("m").as_string(), "hello");
}

TEST_F(SmsServiceTest, JudgesTheReply) {
  struct Case {
    StubReply reply;
    bool delivered;
    std::optional<std::string> error;
    std::size_t responseLines;
    std::string responseText;  // the "Response ..." message, when logged
  };
  const Case cases[] = {
      {{.status = 200, .body = R"({"a":"SUCCESSFUL","id":"x"})"},
       true,
       std::nullopt,
       1,
       "Response map[a:SUCCESSFUL id:x]"},
      {{.status = 200, .body = R"({"id":7e6,"a":"SUCCESSFUL"})", .gzip = true},
       true,
       std::nullopt,
       1,
       "Response map[a:SUCCESSFUL id:7e+06]"},
      // Half a surrogate pair in a text is well-formed JSON and does not spoil the reply.
      {{.status = 200, .body = R"({"a":"SUCCESSFUL","m":"\ud83d!"})"},
       true,
       std::nullopt,
       1,
       "Response map[a:SUCCESSFUL m:\xEF\xBF\xBD!]"},
      // A 200 whose body does not decode (here: said to be gzip, and is not) confirms
      // nothing, and is no error: the gateway took the request.
      {{.status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = R"({"a":"SUCCESSFUL"})"},
       false,
       std::nullopt,
       0,
       ""},
      {{.status = 200, .body = R"({"a":"successful"})"},
       false,
       std::nullopt,
       2,
       "Response map[a:successful]"},
      {{.status = 200, .body = R"({"type":"success"})"},
       false,
       std::nullopt,
       2,
       "Response map[type:success]"},
      {{.status = 200, .body = R"({"a":["SUCCESSFUL"]})"},
       false,
       std::nullopt,
       2,
       "Response map[a:[SUCCESSFUL]]"},
      {{.status = 200, .body = "null"}, false, std::nullopt, 2, "Response map[]"},
      {{.status = 200, .body = "accepted"}, false, std::nullopt, 0, ""},
      {{.status = 200, .body = R"(["a","SUCCESSFUL"])"}, false, std::nullopt, 0, ""},
      {{.status = 201, .body = R"({"a":"SUCCESSFUL"})"}, false, R"({"a":"SUCCESSFUL"})", 0, ""},
      // Without a body the error names the status rather than being empty.
      {{.status = 202, .body = ""}, false, "HTTP 202", 0, ""},
      {{.status = 503, .body = ""}, false, "HTTP 503", 0, ""},
      {{.status = 400, .body = ""}, false, "HTTP 400", 0, ""},
      {{.status = 204}, false, "HTTP 204", 0, ""},
      {{.status = 301}, false, "HTTP 301", 0, ""},  // no Location: final
      {{.status = 308, .headers = {{"Location", "/elsewhere"}}}, false, "HTTP 308", 0, ""},
      {{.status = 500, .body = "gateway down\n"}, false, "gateway down\n", 0, ""},
      {{.status = 307, .headers = {{"Location", "/elsewhere"}}, .body = "moved"},
       false,
       "moved",
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body + " status " + std::to_string(c.reply.status));
    gw_.SetReply(c.reply);
    const auto before = logs_.Lines().size();
    SmsResult r = send("123", "Hi");
    EXPECT_EQ(failureOf(r), c.error);
    EXPECT_EQ(r && r->has_value(), c.delivered);
    if (c.delivered) {
      EXPECT_EQ((*r)->object.at("a").as_string(), "SUCCESSFUL");
      // The print form handed to the caller is the one the log line shows.
      EXPECT_EQ("Response " + (*r)->printed, c.responseText);
    }
    auto lines = logs_.Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    ASSERT_EQ(lines.size(), 1 + c.responseLines);
    EXPECT_TRUE(lines[0].starts_with("level=info msg=\"SMS request ")) << lines[0];
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i], LogCapture::Entry(log::Level::Info, c.responseText));
    }
  }
}

// A gateway that echoes the configured secrets (auth key, the URL's password, the SMTP
// password, a proxy's password) in an error or a reply: every text that leaves the service
// (the failure handed to the caller, the log lines, the printed reply) shows "xxxxx".
TEST_F(SmsServiceTest, EchoedSecretsAreMaskedInEveryTextThatLeaves) {
  Config.SmsAPI.URL = "http://gwuser:url-p%40ss@127.0.0.1:" + std::to_string(gw_.Port()) + "/sms";
  Config.EmailSMTP.Password = "smtp-pw-42";
  ASSERT_TRUE(send("123", "Hi"));  // the shared client has read its (empty) proxies by now
  // Only masking reads the proxy variable from here on: the requests still go direct.
  setenv("http_proxy", "http://proxyuser:proxy-pw-7@127.0.0.1:1", 1);
  const std::vector<std::string> secrets = {"s3cr3t-auth-key", "url-p%40ss", "url-p@ss",
                                            "smtp-pw-42", "proxy-pw-7"};
  std::string echo;
  for (const auto& secret : secrets) echo += " <" + secret + ">";
  struct Case {
    StubReply reply;
    bool failed;
  } cases[] = {
      {{.status = 400, .body = "bad authkey" + echo}, true},
      {{.status = 503, .body = "busy" + echo}, true},
      {{.status = 200, .body = R"({"a":"SUCCESSFUL","echo":")" + echo + R"("})"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    gw_.SetReply(c.reply);
    const auto before = logs_.Lines().size();
    SmsResult r = send("123", "Hi");
    ASSERT_EQ(gw_.Requests().back().body, R"({"message":"Hi","to":"123"})");
    std::vector<std::string> texts = logs_.Lines();
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(before));
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts[0].find("SMS request http://gwuser:xxxxx@127.0.0.1:"), std::string::npos)
        << texts[0];
    ASSERT_EQ(!r, c.failed);
    if (!r) texts.push_back(r.error().error.message);
    if (r && *r) texts.push_back((*r)->printed);
    EXPECT_NE(texts.back().find(" <xxxxx> <xxxxx> <xxxxx> <xxxxx> <xxxxx>"), std::string::npos)
        << texts.back();
    for (const auto& text : texts) {
      for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
  unsetenv("http_proxy");
  Config.EmailSMTP.Password.clear();
}

TEST_F(SmsServiceTest, ReplyNumbersAreDoubles) {
  gw_.SetReply({.status = 200, .body = R"({"a":"SUCCESSFUL","count":3})"});
  SmsResult r = send("123", "Hi");
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->object.at("count").is_double());
}

TEST_F(SmsServiceTest, FailsWithoutReplyAndLogsOnlyTheRequest) {
  for (std::string url : {std::string(), std::string("http://gateway.invalid/api/v2/sendsms")}) {
    SCOPED_TRACE(url);
    Config.SmsAPI.URL = url;
    const auto before = logs_.Lines().size();
    SmsResult r = send("123", "Hi");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().error.message.empty());
    EXPECT_EQ(r.error().status, 0) << "no reply, no status";
    const auto lines = logs_.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_TRUE(lines.back().starts_with("level=info msg=\"SMS request " + url + "map["))
        << lines.back();
  }
  EXPECT_EQ(logs_.Count(kInfoResponse), 0u);
}

TEST_F(SmsServiceTest, ManyConcurrentSends) {
  Config.SmsAPI.RequestTemplate = R"({"to":"{{.to}}","message":"{{.message}}"})";
  gw_.SetReply({.status = 200, .body = R"({"a":"SUCCESSFUL"})", .delay = 20ms});
  constexpr int kCalls = 200;
  std::vector<std::future<SmsResult>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(boost::asio::co_spawn(platform::NextIoContext(),
                                          SendSMS(std::to_string(i), "m" + std::to_string(i)),
                                          boost::asio::use_future));
  }
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    SmsResult r = f.get();
    ASSERT_TRUE(r) << r.error().error;
    EXPECT_TRUE(*r);
  }
  std::set<std::string> bodies;
  for (const auto& req : gw_.Requests()) bodies.insert(req.body);
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kCalls));
  EXPECT_TRUE(bodies.contains(R"({"message":"m7","to":"7"})"));
  EXPECT_EQ(logs_.Count(kInfoResponse), static_cast<std::size_t>(kCalls));
}

}  // namespace
}  // namespace tidewell::services
