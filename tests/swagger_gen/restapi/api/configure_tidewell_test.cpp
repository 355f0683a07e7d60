// The wired API (configureAPI) over loopback HTTP: POST /notification delivering by SMS
// and e-mail to real peers or with the channels off, the sent-message log behind
// GET /notification, and many concurrent requests.
#include "swagger_gen/restapi/configure_tidewell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "pkg/handlers/handler.hpp"
#include "platform/log/log.hpp"
#include "support/gateway_stub.hpp"
#include "support/smtp_peers.hpp"
#include "support/test_certs.hpp"
#include "swagger_gen/restapi/api/served_api_fixture.hpp"

namespace {

using namespace tidewell;
namespace tt = tidewell::testing;

// The wired API behind a loopback listener, with the log lines captured.
class WiredApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Config is shared by the whole process and the tests write to it, so each one starts from a
    // fresh default record; TearDown does not restore it.
    config::Config = config::ConfigRecord{};
    // The sink can be called from server threads while the test body reads lines_, hence the lock
    // here and in logged().
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The server goes before the sink. Left to the destructor, it would go last, because members
    // are destroyed in reverse order, and mutex_ and lines_ would be gone while it still existed.
    server_.reset();
    // The sink captured `this`, so it has to be removed before the fixture is destroyed.
    log::SetSinkForTesting(nullptr);
    // These timeouts live outside Config, so the reset in SetUp does not reach them; a test's
    // short limit would otherwise carry over into later tests.
    handlers::SetReplyWriteTimeouts({}, {});
  }
  // configureAPI runs in here, so a test fills in Config first. A second call builds the new
  // server and then destroys the old one.
  void start() {
    server_ =
        std::make_unique<tt::ServedApi>(tt::ServedApi::Options{.serve = restapi::configureAPI});
  }
  // The body goes out exactly as given, which lets a test post an empty one.
  tt::HttpReply post(const std::string& body) {
    return tt::Fetch({.method = "POST",
                      .url = server_->Url("/tidewell/v1/notification"),
                      .headers = {"Content-Type: application/json"},
                      .body = body});
  }
  // Serializing through Boost.JSON escapes the message, so a test can pass quotes or other special
  // characters in it.
  tt::HttpReply send(const std::string& recipient, const std::string& message) {
    boost::json::object o{{"recipient", recipient}, {"message", message}, {"subject", "S"}};
    return post(boost::json::serialize(o));
  }
  // The checks are EXPECT because ASSERT only works in functions returning void. A body that is
  // not a JSON object makes parse or as_object throw, which fails the test.
  boost::json::object sentLog() {
    auto r = tt::Fetch({.url = server_->Url("/tidewell/v1/notification")});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.ends_with("\n"));
    auto v = boost::json::parse(r.body);
    return v.as_object();
  }
  // Level and text must occur in the same line. Lines are not cleared during a test, so a match
  // may come from any earlier request of that test.
  bool logged(std::string_view level, std::string_view text) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find("level=" + std::string(level)) != std::string::npos &&
          l.find(text) != std::string::npos)
        return true;
    return false;
  }

  std::unique_ptr<tt::ServedApi> server_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Builds the exact reply, final newline included. The message is inserted without escaping, so it
// must not hold quotes or backslashes.
std::string success(std::string_view message) {
  return "{\"code\":\"200\",\"message\":\"" + std::string(message) + "\"}\n";
}
std::string failure(std::string_view message) {
  return "{\"code\":\"400\",\"message\":\"" + std::string(message) + "\"}\n";
}

TEST_F(WiredApi, ChannelsOffAnswersAndTheLogWithTrackingOn) {
  config::Config.TrackNotifications = true;
  start();
  auto sms = send("tel:9100000001", "hello <&>");
  EXPECT_EQ(sms.status, 200);
  // With the SMS channel off the caller still gets the success text; the gateway's result is just
  // an empty map.
  EXPECT_EQ(sms.body, success("Successfully sent SMS map[]"));
  EXPECT_EQ(sms.Header("Content-Type"), "application/json");
  EXPECT_TRUE(logged("info", "Successfully sent SMS map[]"));

  auto mail = send("mailto:ann@example.com", "hi");
  EXPECT_EQ(mail.status, 200);
  EXPECT_EQ(mail.body, success("Successfully sent Email "));
  EXPECT_TRUE(logged("info", "Successfully sent Email"));

  // "tel:" wins over "mailto:"; the later text for a number replaces the earlier one.
  EXPECT_EQ(send("mailto:bob@example.com tel:9100000002", "first").body,
            success("Successfully sent SMS map[]"));
  EXPECT_EQ(send("tel:9100000002", "second").status, 200);

  // A bearer token changes nothing: no operation is authenticated.
  auto withToken =
      tt::Fetch({.method = "POST",
                 .url = server_->Url("/tidewell/v1/notification"),
                 .headers = {"Content-Type: application/json", "Authorization: Bearer abc.def"},
                 .body = R"({"recipient":"tel:9100000003","message":"t"})"});
  EXPECT_EQ(withToken.status, 200);
  EXPECT_EQ(withToken.body, success("Successfully sent SMS map[]"));

  // This snapshot is compared after the two refused requests, to show that neither of them adds or
  // changes an entry.
  auto before = sentLog();
  auto neither = send("fax:123", "x");
  EXPECT_EQ(neither.status, 400);
  EXPECT_EQ(neither.body, failure("invalid message type"));
  auto noBody = post("");
  EXPECT_EQ(noBody.status, 400);
  EXPECT_EQ(noBody.body, failure("body is required"));

  auto log = sentLog();
  EXPECT_EQ(log, before);
  // Keys are the numbers without "tel:". sentLog() has parsed the body, so this compares the
  // decoded text, not how <, & and > were written on the wire.
  EXPECT_EQ(log.at("9100000001").as_string(), "hello <&>");
  EXPECT_EQ(log.at("9100000002").as_string(), "second");
  EXPECT_FALSE(log.contains("mailto:ann@example.com"));

  auto health = tt::Fetch({.url = server_->Url("/tidewell/v1/health")});
  EXPECT_EQ(health.status, 501);
  EXPECT_EQ(health.body, "\"operation health.GetHealth has not yet been implemented\"\n");
  // The wiring selects the Swagger UI page.
  auto docs = tt::Fetch({.url = server_->Url("/tidewell/v1/docs")});
  EXPECT_NE(docs.body.find("swagger-ui-bundle.js"), std::string::npos);
}

// docs.assets: the wiring takes the page's assets from the CDN or from the service.
TEST_F(WiredApi, DocsAssetsSetting) {
  for (const std::string assets : {"cdn", "embedded"}) {
    config::Config.Docs.Assets = assets;
    start();
    auto docs = tt::Fetch({.url = server_->Url("/tidewell/v1/docs")});
    // The two settings exclude each other: with "cdn" the page points to unpkg.com and the service
    // has no stylesheet of its own (404); with "embedded" the link is absent and the stylesheet is
    // served (200).
    const bool fromCdn = docs.body.find("https://unpkg.com/swagger-ui-dist@") != std::string::npos;
    EXPECT_EQ(fromCdn, assets == "cdn") << docs.body;
    auto css = tt::Fetch({.url = server_->Url("/tidewell/v1/docs/swagger-ui.css")});
    EXPECT_EQ(css.status, assets == "cdn" ? 404 : 200) << assets;
  }
}

TEST_F(WiredApi, TrackingOffListsNothing) {
  // Tracking keeps the default from SetUp. The listing then answers with an empty object rather
  // than an error, even after a successful send.
  start();
  EXPECT_EQ(send("tel:9200000001", "m").status, 200);
  auto r = tt::Fetch({.url = server_->Url("/tidewell/v1/notification")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}\n");
}

TEST_F(WiredApi, SmsThroughTheGateway) {
  tt::GatewayStub gateway;
  // The reply depends on the number found in the request body, so one stub plays both the working
  // and the failing gateway.
  gateway.SetHandler([](const tt::RecordedRequest& r) {
    if (r.body.find("9300000002") != std::string::npos)
      return tt::StubReply{.status = 503, .body = "gateway down"};
    return tt::StubReply{.status = 200, .body = R"({"id":"x1","a":"SUCCESSFUL","n":2e6})"};
  });
  config::Config.TrackNotifications = true;
  config::Config.SmsAPI.Enable = true;
  config::Config.SmsAPI.URL = gateway.Url("/api/v2/sendsms");
  config::Config.SmsAPI.AuthKey = "k";
  config::Config.SmsAPI.RequestTemplate = R"({"to":"{{.to}}","message":"{{.message}}"})";
  start();

  auto ok = send("tel:9300000001", "Hi");
  EXPECT_EQ(ok.status, 200);
  // The result is printed with its keys sorted and its numbers reformatted: id, a, n arrive in
  // that order and come out as a, id, n, and 2e6 becomes 2e+06.
  EXPECT_EQ(ok.body, success("Successfully sent SMS map[a:SUCCESSFUL id:x1 n:2e+06]"));
  // ASSERT, because the next line indexes the first request.
  ASSERT_EQ(gateway.RequestCount(), 1u);
  // The template puts "to" first, yet "message" arrives first: the gateway gets a body with its
  // keys in alphabetical order, not the template's text as filled in.
  EXPECT_EQ(gateway.Requests()[0].body, R"({"message":"Hi","to":"9300000001"})");
  EXPECT_TRUE(logged("info", "Successfully sent SMS map[a:SUCCESSFUL id:x1 n:2e+06]"));

  auto bad = send("tel:9300000002", "Lost");
  // The gateway's 503 is not passed on; the caller gets 400 with the gateway's body as the
  // message.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, failure("gateway down"));
  EXPECT_TRUE(logged("error", "Failed sending SMS gateway down"));
  // The failed attempt is in the log all the same.
  EXPECT_EQ(sentLog().at("9300000002").as_string(), "Lost");
}

// The log keeps the configured number of numbers, dropping the one stored longest ago (a
// number stored again counts as new), and 1 kB of each text, cut between characters.
TEST_F(WiredApi, TheSentMessageLogIsBounded) {
  config::Config.TrackNotifications = true;
  config::Config.TrackNotificationsMax = 3;
  start();
  for (const char* number : {"9500000001", "9500000002", "9500000003"}) {
    ASSERT_EQ(send(std::string("tel:") + number, std::string("to ") + number).status, 200);
  }
  // The order of age is now 2, 3, 1, so the fourth number below pushes out 9500000002 and not
  // 9500000001, although the latter was stored first.
  ASSERT_EQ(send("tel:9500000001", "again").status, 200);
  std::string euros;
  for (int i = 0; i < 2000; ++i) euros += "\u20ac";  // three bytes each
  ASSERT_EQ(send("tel:9500000004", euros).status, 200);
  auto log = sentLog();
  EXPECT_EQ(log.size(), 3u) << boost::json::serialize(log);
  EXPECT_FALSE(log.contains("9500000002"));
  EXPECT_EQ(log.at("9500000001").as_string(), "again");
  EXPECT_EQ(log.at("9500000003").as_string(), "to 9500000003");
  // The text is 6000 bytes long. Of the 1024 bytes allowed, 341 whole characters fill 1023; the
  // next one would need three more, so the cut falls before it.
  EXPECT_EQ(std::string(log.at("9500000004").as_string()), euros.substr(0, 1023));
  // Two readings without a change in between give the same reply.
  EXPECT_EQ(tt::Fetch({.url = server_->Url("/tidewell/v1/notification")}).body,
            tt::Fetch({.url = server_->Url("/tidewell/v1/notification")}).body);
}

TEST_F(WiredApi, EmailThroughSmtp) {
  tt::AiosmtpdServer smtp;
  // OpenSSL reads its default CA file from this variable; it names the test CA so that the mail
  // server's certificate can be verified.
  setenv("SSL_CERT_FILE", tt::Certs().caPem.c_str(), 1);
  // A reference into the live configuration, so the later password change reaches the server that
  // is already running.
  auto& mail = config::Config.EmailSMTP;
  mail.Enable = true;
  mail.FromAddress = "sender@example.com";
  mail.Password = "secret";
  mail.Host = "localhost";
  mail.Port = std::to_string(smtp.Port());
  start();

  auto ok = send("mailto:ann@example.com", "Line 1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, success("Successfully sent Email "));
  auto messages = smtp.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rcptTo, std::vector<std::string>{"ann@example.com"});
  EXPECT_NE(messages[0].data.find("Line 1"), std::string::npos);

  // No restart follows: the next delivery is expected to pick up the new password.
  mail.Password = "wrong";
  auto refused = send("mailto:ann@example.com", "Line 2");
  EXPECT_EQ(refused.status, 400);
  auto body = boost::json::parse(refused.body).as_object();
  EXPECT_EQ(body.at("code").as_string(), "400");
  // Only the presence of a text is checked, not its wording.
  EXPECT_NE(body.at("message").as_string(), "");
  EXPECT_TRUE(logged("error", "Failed sending email"));
  // Still the one message from before, so the refused attempt delivered nothing.
  EXPECT_EQ(smtp.Messages().size(), 1u);
}

// With a write timeout of 1.5 s on the server, a slow gateway or mail server does not keep
// the caller past it: the delivery ends in time and the caller gets its error reply, where it
// would otherwise have had its connection cut while the SMS or mail went out later.
TEST_F(WiredApi, ADeliveryEndsBeforeTheServersWriteTimeout) {
  using namespace std::chrono_literals;
  handlers::SetReplyWriteTimeouts(1500ms, 1500ms);
  tt::GatewayStub gateway;
  // The delay of 4 s is well past the 1.5 s limit, so the reply cannot arrive in time.
  gateway.SetReply({.status = 200, .body = R"({"a":"SUCCESSFUL"})", .delay = 4s});
  config::Config.SmsAPI.Enable = true;
  config::Config.SmsAPI.URL = gateway.Url("/api/v2/sendsms");
  config::Config.SmsAPI.RequestTemplate = R"({"to":"{{.to}}","message":"{{.message}}"})";
  tt::ScriptedSmtpServer smtp({"220 ready", "250-localhost\n250 AUTH PLAIN", "235 ok", "250 ok",
                               "250 ok", "354 go", "250 queued", "221 bye"});
  // Each reply alone comes well within 1.5 s, so only a limit on the dialogue as a whole can end
  // this delivery.
  smtp.SetReplyDelay(400ms);  // 2.8 s for the whole dialogue
  auto& mail = config::Config.EmailSMTP;
  mail.Enable = true;
  mail.FromAddress = "sender@example.com";
  mail.Host = "127.0.0.1";
  mail.Port = std::to_string(smtp.Port());
  start();

  auto sms = send("tel:9300000001", "Hi");
  // Receiving a status at all shows that the connection was not cut.
  EXPECT_EQ(sms.status, 400) << sms.body;
  EXPECT_NE(sms.body.find("timed out"), std::string::npos) << sms.body;
  EXPECT_FALSE(logged("info", "Successfully sent SMS"));

  auto email = send("mailto:ann@example.com", "Line 1");
  EXPECT_EQ(email.status, 400) << email.body;
  EXPECT_NE(email.body.find("smtp: timeout, the dialogue took longer than"), std::string::npos)
      << email.body;
}

TEST_F(WiredApi, ConcurrentPostsAndGetsKeepTheLogConsistent) {
  config::Config.TrackNotifications = true;
  start();
  constexpr int kThreads = 8, kRounds = 25;
  // Threads only count their failures here; the main thread checks the sum after joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread writes to a number of its own, so the final text for that number does not
        // depend on how the threads interleave.
        std::string number = "94000000" + std::to_string(t);
        if (send("tel:" + number, "m-" + std::to_string(t) + "-" + std::to_string(i)).status != 200)
          ++failures;
        auto r = tt::Fetch({.url = server_->Url("/tidewell/v1/notification")});
        boost::system::error_code ec;
        // The error_code overload turns a malformed body into a counted failure; an exception
        // leaving the thread would terminate the whole test program.
        auto v = boost::json::parse(r.body, ec);
        if (r.status != 200 || ec || !v.is_object()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto log = sentLog();
  // A thread posts one message after another, so its last one must remain: thread 3 leaves
  // "m-3-24". This relies on the default limit leaving room for eight numbers.
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(log.at("94000000" + std::to_string(t)).as_string(),
              "m-" + std::to_string(t) + "-" + std::to_string(kRounds - 1));
}

}  // namespace
