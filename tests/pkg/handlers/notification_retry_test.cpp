// POST /notification with delivery retries on, over loopback HTTP: the caller's reply
// comes after the retries and is the reply of the last attempt.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <mutex>

#include "config/config.hpp"
#include "platform/log/log.hpp"
#include "support/gateway_stub.hpp"
#include "support/smtp_peers.hpp"
#include "swagger_gen/restapi/api/served_api_fixture.hpp"
#include "swagger_gen/restapi/configure_tidewell.hpp"

namespace {

using namespace tidewell;
using namespace std::chrono_literals;
namespace tt = tidewell::testing;

// Starts the service with two retries 20 ms apart, so one request makes at most three delivery
// attempts, and drives it over HTTP. Each test stands up a scripted peer, points the global
// configuration at it once the server is already running, sends a notification and checks the
// reply, the number of attempts the peer saw and the number of warnings logged. The log sink
// gathers those warnings in a list shared between the logging threads and the test.
class NotificationRetries : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config = config::ConfigRecord{};
    config::Config.Delivery.Retries = 2;
    config::Config.Delivery.RetryBackoff = 20ms;
    // The sink may be called from a server thread while the test thread counts, so both sides take
    // mutex_.
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      if (line.find("level=warning") != std::string::npos) warnings_.emplace_back(line);
    });
    server_ =
        std::make_unique<tt::ServedApi>(tt::ServedApi::Options{.serve = restapi::configureAPI});
  }
  void TearDown() override {
    // The server goes first: until it is gone its threads may log through the sink, which captures
    // this fixture, or read the configuration reset below.
    server_.reset();
    log::SetSinkForTesting(nullptr);
    config::Config = config::ConfigRecord{};
  }
  tt::HttpReply send(const std::string& recipient) {
    boost::json::object o{{"recipient", recipient}, {"message", "Hi"}, {"subject", "S"}};
    return tt::Fetch({.method = "POST",
                      .url = server_->Url("/tidewell/v1/notification"),
                      .headers = {"Content-Type: application/json"},
                      .body = boost::json::serialize(o)});
  }
  std::size_t warnings() {
    std::lock_guard lock(mutex_);
    // Counting also empties the list, so each check covers just the requests since the previous
    // one.
    return std::exchange(warnings_, {}).size();
  }

  std::unique_ptr<tt::ServedApi> server_;
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

// The gateway answers from a script: 503, 503, then success; or 503 for good.
TEST_F(NotificationRetries, SmsReplyComesAfterTheRetries) {
  tt::GatewayStub gw;
  std::mutex m;
  std::vector<unsigned> script;
  gw.SetHandler([&](const tt::RecordedRequest&) {
    std::lock_guard lock(m);
    tt::StubReply r;
    // An exhausted script means success, so {503, 503} yields 503, 503, 200.
    r.status = script.empty() ? 200 : script.front();
    r.body = r.status == 200 ? R"({"a":"SUCCESSFUL"})" : "gateway busy";
    if (!script.empty()) script.erase(script.begin());
    return r;
  });
  config::Config.SmsAPI.Enable = true;
  config::Config.SmsAPI.URL = gw.Url("/sms");

  script = {503, 503};
  auto ok = send("tel:123");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body,
            "{\"code\":\"200\",\"message\":\"Successfully sent SMS map[a:SUCCESSFUL]\"}\n");
  EXPECT_EQ(gw.RequestCount(), 3u);
  EXPECT_EQ(warnings(), 2u);

  // Three 503s use up the first attempt and both retries. The stub's count is cumulative, 3 + 3 =
  // 6, and the last failure logs no warning because no retry follows it.
  script = {503, 503, 503};
  auto failed = send("tel:123");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "{\"code\":\"400\",\"message\":\"gateway busy\"}\n");
  EXPECT_EQ(gw.RequestCount(), 6u);
  EXPECT_EQ(warnings(), 2u);

  script = {400};
  auto refused = send("tel:123");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"code\":\"400\",\"message\":\"gateway busy\"}\n");
  EXPECT_EQ(gw.RequestCount(), 7u) << "a 400 is final";
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(NotificationRetries, EmailReplyComesAfterA421) {
  // One reply per step of the dialogue: greeting, EHLO, AUTH, MAIL, RCPT, DATA, end of message,
  // QUIT.
  std::vector<std::string> accepting = {"220 ready",  "250-localhost\n250 AUTH PLAIN",
                                        "235 ok",     "250 ok",
                                        "250 ok",     "354 go",
                                        "250 queued", "221 bye"};
  // Each inner list serves one connection: the first is turned away at the greeting, the second
  // accepts the mail, hence two connections and one warning.
  tt::ScriptedSmtpServer smtp(
      std::vector<std::vector<std::string>>{{"421 4.7.0 try again later"}, accepting});
  auto& mail = config::Config.EmailSMTP;
  mail.Enable = true;
  mail.FromAddress = "sender@example.com";
  mail.Host = "127.0.0.1";
  mail.Port = std::to_string(smtp.Port());
  auto ok = send("mailto:ann@example.com");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"code\":\"200\",\"message\":\"Successfully sent Email \"}\n");
  EXPECT_EQ(smtp.Connections(), 2);
  EXPECT_EQ(warnings(), 1u);
}

}  // namespace
