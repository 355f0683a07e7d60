// Rounds through several SMS gateways and SMTP servers: stand-ins on loopback, the real
// HTTP and SMTP clients, the retry loop on top.
#include "pkg/services/failover.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/config.hpp"
#include "pkg/metrics/metrics.hpp"
#include "platform/runtime/io_pool.hpp"
#include "support/delivery_support.hpp"
#include "support/gateway_stub.hpp"
#include "support/smtp_peers.hpp"

namespace tidewell::services {
namespace {

using namespace std::chrono_literals;
using config::Config;
using Clock = std::chrono::steady_clock;
using testing::AcceptingSmtpDialogue;
using testing::ClosedPort;
using testing::Finish;
using testing::GatewayStub;
using testing::RecordedRequest;
using testing::Reply;
using testing::ScriptedSmtpServer;
using testing::StubReply;
using Lines = std::vector<std::string>;

[[maybe_unused]] const bool kNoProxies = [] {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    unsetenv(name);
  }
  return true;
}();

const char kPrimaryKey[] = "primary-s3cret";
const char kFallbackKey[] = "fallback-s3cret";
const char kPassword[] = "s3cret-pw";
const char kSuccess[] = R"({"a":"SUCCESSFUL"})";
const char kTemplate[] = R"({"to":"{{.to}}","message":"{{.message}}"})";

// A gateway stand-in whose reply the test changes as it goes; records when requests came.
class Gateway {
 public:
  explicit Gateway(StubReply first) : reply_(std::move(first)) {
    stub_.SetHandler([this](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      arrivals_.push_back(Clock::now());
      return reply_;
    });
  }
  void Answer(StubReply next) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(next);
  }
  std::string Url() const { return stub_.Url("/send"); }
  std::string Name() const { return "127.0.0.1:" + std::to_string(stub_.Port()); }
  std::size_t Count() const { return stub_.RequestCount(); }
  std::vector<RecordedRequest> Requests() const { return stub_.Requests(); }
  std::vector<Clock::time_point> Arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  GatewayStub stub_;
  mutable std::mutex mutex_;
  StubReply reply_;
  std::vector<Clock::time_point> arrivals_;
};

config::SmsGateway fallbackTo(const std::string& url, std::optional<std::string> key = std::nullopt,
                              std::string rate = "") {
  return config::SmsGateway{url, std::move(key), std::nullopt, std::move(rate)};
}

std::optional<std::string> failureOf(const SmsResult& r) {
  if (r) return std::nullopt;
  return r.error().error.message;
}

// A metric's value on the operations endpoint's page; -1 when the series is not there.
double metricValue(const std::string& series) {
  std::istringstream lines(metrics::Exposition());
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  return -1;
}

class FailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Config;
    Config.SmsAPI.Enable = true;
    Config.SmsAPI.AuthKey = kPrimaryKey;
    Config.SmsAPI.RequestTemplate = kTemplate;
    Config.EmailSMTP.Enable = true;
    Config.EmailSMTP.FromAddress = "sender@example.com";
    Config.EmailSMTP.Password = kPassword;
    Config.EmailSMTP.Host = "127.0.0.1";
    Config.Delivery.RetryBackoff = 1ms;
    Config.Delivery.RetryBackoffMax = 1ms;
    metrics::Enable();
  }
  void TearDown() override {
    Config = saved_;
    for (const auto& line : log_.Lines()) {
      for (const char* secret : {kPrimaryKey, kFallbackKey, kPassword, "user:pw", "query=1"})
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  Lines lines() const { return log_.Lines(); }
  Lines warnings() const { return log_.Warnings(); }
  void clearLines() { log_.Clear(); }

  config::ConfigRecord saved_;
  testing::CapturedLog log_;
};

// A passing failure of the primary (5xx, 429, no connection) goes on at once to the next
// gateway, which gets the message with its own key (or the primary's) and the primary's
// template; one warning names both by host and port only.
TEST_F(FailoverTest, SmsPassingFailureGoesOnToTheNextGateway) {
  struct Case {
    const char* name;
    std::optional<StubReply> primary;  // none: nothing listens
    std::optional<std::string> fallbackKey;
    std::string error;  // the end of the warning: the primary's failure
  };
  const Case cases[] = {
      {"503", Reply(503, "busy"), kFallbackKey, ": busy\""},
      {"429", Reply(429, "slow down", {{"Retry-After", "1"}}), std::nullopt, ": slow down\""},
      {"refused", std::nullopt, kFallbackKey, "Connection refused\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearLines();
    std::optional<Gateway> primary;
    if (c.primary) primary.emplace(*c.primary);
    Gateway fallback(Reply(200, kSuccess));
    const std::string primaryName =
        primary ? primary->Name() : "127.0.0.1:" + std::to_string(ClosedPort());
    // Credentials and a query in the URL never reach a log line.
    Config.SmsAPI.URL = primary ? "http://user:pw@" + primaryName + "/send?query=1"
                                : "http://" + primaryName + "/send";
    Config.SmsAPI.Fallbacks = {fallbackTo(fallback.Url(), c.fallbackKey)};
    const double failoversBefore = metricValue("tidewell_failovers_total{channel=\"sms\"}");

    SmsResult r = Finish(SendSMSWithRetries("123", "Hi"));
    ASSERT_TRUE(r) << r.error().error;
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->printed, "map[a:SUCCESSFUL]");
    if (primary) EXPECT_EQ(primary->Count(), 1u);
    ASSERT_EQ(fallback.Count(), 1u);
    const RecordedRequest sent = fallback.Requests()[0];
    EXPECT_EQ(sent.Header("authkey"), c.fallbackKey.value_or(kPrimaryKey));
    EXPECT_EQ(sent.body, R"({"message":"Hi","to":"123"})");
    Lines w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].starts_with("level=warning msg=\"SMS gateway " + primaryName +
                                 " failed, trying " + fallback.Name() + ": "))
        << w[0];
    EXPECT_TRUE(w[0].ends_with(c.error)) << w[0];
    EXPECT_EQ(metricValue("tidewell_failovers_total{channel=\"sms\"}") - failoversBefore, 1);
  }
}

// A final outcome is the message's, not the gateway's: the round ends at the primary.
TEST_F(FailoverTest, SmsFinalOutcomeEndsTheRoundAtTheGatewayThatGaveIt) {
  struct Case {
    StubReply primary;
    std::optional<std::string> failure;  // none: success without a reply object
  };
  const Case cases[] = {
      {Reply(400, "bad number"), "bad number"},
      {Reply(200, R"({"a":"FAILED"})"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.primary.status);
    Gateway primary(c.primary);
    Gateway fallback(Reply(200, kSuccess));
    Config.SmsAPI.URL = primary.Url();
    Config.SmsAPI.Fallbacks = {fallbackTo(fallback.Url())};
    Config.Delivery.Retries = 2;
    SmsResult r = Finish(SendSMSWithRetries("123", "Hi"));
    EXPECT_EQ(failureOf(r), c.failure);
    if (r) EXPECT_FALSE(*r);
    EXPECT_EQ(primary.Count(), 1u);
    EXPECT_EQ(fallback.Count(), 0u);
    EXPECT_TRUE(warnings().empty());
  }
}

// delivery.retries counts rounds: two rounds through two failing gateways make four
// requests, a failover warning per round and one retry warning; the error is the last one's.
TEST_F(FailoverTest, RetriesCountWholeRounds) {
  Gateway primary(Reply(503, "primary busy"));
  Gateway fallback(Reply(502, "fallback down"));
  Config.SmsAPI.URL = primary.Url();
  Config.SmsAPI.Fallbacks = {fallbackTo(fallback.Url())};
  Config.Delivery.Retries = 1;
  SmsResult r = Finish(SendSMSWithRetries("123", "Hi"));
  EXPECT_EQ(failureOf(r), "fallback down");
  EXPECT_EQ(primary.Count(), 2u);
  EXPECT_EQ(fallback.Count(), 2u);
  Lines w = warnings();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_NE(w[0].find("failed, trying " + fallback.Name() + ": primary busy"), std::string::npos);
  EXPECT_NE(w[1].find("Retrying SMS delivery in "), std::string::npos) << w[1];
  EXPECT_NE(w[1].find("(attempt 2 of 2): fallback down"), std::string::npos) << w[1];
  EXPECT_NE(w[2].find("failed, trying " + fallback.Name() + ": primary busy"), std::string::npos);
}

// With the breaker on and the first gateway answering, the round logs exactly what the
// plain send logs: the fallbacks and the breaker add nothing to a delivery that succeeds.
TEST_F(FailoverTest, SuccessOnThePrimaryLogsWhatThePlainSendLogs) {
  Gateway primary(Reply(200, kSuccess));
  Gateway fallback(Reply(200, kSuccess));
  Config.SmsAPI.URL = primary.Url();
  Finish(SendSMS("123", "Hi"));
  const Lines plain = lines();
  clearLines();
  Config.SmsAPI.Fallbacks = {fallbackTo(fallback.Url())};
  Config.Delivery.BreakerFailures = 3;
  SmsResult r = Finish(SendSMSWithRetries("123", "Hi"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(lines(), plain);
  EXPECT_EQ(fallback.Count(), 0u);
}

// After N passing failures in a row the primary is skipped (straight to the fallback, no
// failover warning); after the cooldown one delivery tries it, and its success closes it.
// The metric follows: 0 while open, 1 again after.
TEST_F(FailoverTest, BreakerSkipsAFailingGatewayUntilATrialSucceeds) {
  Gateway primary(Reply(503, "busy"));
  Gateway fallback(Reply(200, kSuccess));
  Config.SmsAPI.URL = primary.Url();
  Config.SmsAPI.Fallbacks = {fallbackTo(fallback.Url())};
  Config.Delivery.BreakerFailures = 2;
  Config.Delivery.BreakerCooldown = 300ms;
  const std::string up = "tidewell_peer_up{channel=\"sms\",peer=\"" + primary.Name() + "\"}";

  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Finish(SendSMSWithRetries("123", "Hi")));
  EXPECT_EQ(primary.Count(), 2u);
  Lines w = warnings();
  ASSERT_EQ(w.size(), 3u);  // a failover, the opening, a failover
  EXPECT_EQ(w[1], "level=warning msg=\"SMS gateway " + primary.Name() +
                      " unavailable for 300ms after 2 failures\"");
  EXPECT_EQ(metricValue(up), 0);

  const auto opened = Clock::now();
  clearLines();
  ASSERT_TRUE(Finish(SendSMSWithRetries("123", "Hi")));
  if (Clock::now() - opened < 300ms) {
    EXPECT_EQ(primary.Count(), 2u) << "an open gateway was tried";
    EXPECT_TRUE(warnings().empty());
  }
  EXPECT_EQ(fallback.Count(), 3u);

  primary.Answer(Reply(200, kSuccess));
  std::this_thread::sleep_for(350ms);
  clearLines();
  ASSERT_TRUE(Finish(SendSMSWithRetries("123", "Hi")));
  EXPECT_EQ(primary.Count(), 3u);
  EXPECT_EQ(fallback.Count(), 3u);
  EXPECT_NE(std::find(lines().begin(), lines().end(),
                      "level=info msg=\"SMS gateway " + primary.Name() + " available again\""),
            lines().end());
  EXPECT_EQ(metricValue(up), 1);
}

// With every gateway open a delivery fails at once, without a request, as a passing
// failure: the retry loop tries again, and once the cooldown is over the trial delivers.
TEST_F(FailoverTest, AllGatewaysOpenFailsAtOnceAndIsRetriedLater) {
  Gateway only(Reply(503, "busy"));
  Config.SmsAPI.URL = only.Url();
  Config.Delivery.BreakerFailures = 1;
  Config.Delivery.BreakerCooldown = 300ms;
  EXPECT_EQ(failureOf(Finish(SendSMSWithRetries("123", "Hi"))), "busy");
  EXPECT_EQ(failureOf(Finish(SendSMSWithRetries("123", "Hi"))), "all SMS gateways unavailable");
  EXPECT_EQ(only.Count(), 1u);

  only.Answer(Reply(200, kSuccess));
  Config.Delivery.Retries = 20;
  Config.Delivery.RetryBackoff = 100ms;
  Config.Delivery.RetryBackoffMax = 100ms;
  clearLines();
  SmsResult r = Finish(SendSMSWithRetries("123", "Hi"));
  ASSERT_TRUE(r) << r.error().error;
  EXPECT_EQ(only.Count(), 2u);  // the one trial
  Lines w = warnings();
  ASSERT_FALSE(w.empty());
  EXPECT_TRUE(w[0].ends_with(" (attempt 2 of 21): all SMS gateways unavailable\"")) << w[0];
}

// 20/s measured over 3 s: 80 deliveries at once keep their turns 50 ms apart, and the time
// they waited is counted.
TEST_F(FailoverTest, PacingKeepsAGatewayToItsRate) {
  Gateway gateway(Reply(200, kSuccess));
  Config.SmsAPI.URL = gateway.Url();
  Config.SmsAPI.RateLimit = "20/s";
  Config.SmsAPI.RateWait = 10s;
  const double pacedBefore = metricValue("tidewell_paced_seconds_total{channel=\"sms\"}");
  std::vector<std::future<SmsResult>> pending;
  for (int i = 0; i < 80; ++i)
    pending.push_back(boost::asio::co_spawn(
        platform::NextIoContext(), SendSMSWithRetries("123", "Hi"), boost::asio::use_future));
  for (auto& p : pending) {
    ASSERT_EQ(p.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(p.get());
  }
  std::vector<Clock::time_point> arrivals = gateway.Arrivals();
  ASSERT_EQ(arrivals.size(), 80u);
  std::sort(arrivals.begin(), arrivals.end());
  const auto inFirst3s = std::count_if(arrivals.begin(), arrivals.end(),
                                       [&](auto t) { return t - arrivals.front() < 3s; });
  // 61 turns start within 3 s of the first; one more when the first arrival came late (its
  // connection is the first to be opened), none fewer than a few turns lost to slowness.
  EXPECT_GE(inFirst3s, 57);
  EXPECT_LE(inFirst3s, 63);
  // Waits of 0, 50 ms, ... 3.95 s: 158 s in all.
  EXPECT_NEAR(metricValue("tidewell_paced_seconds_total{channel=\"sms\"}") - pacedBefore, 158, 2);
}

// A delivery that would wait past smsapi.rateWait counts as a passing failure of that
// gateway: it goes on to the next one.
TEST_F(FailoverTest, PacingPastTheLongestWaitFailsOver) {
  Gateway primary(Reply(200, kSuccess));
  Gateway fallback(Reply(200, kSuccess));
  Config.SmsAPI.URL = primary.Url();
  Config.SmsAPI.RateLimit = "1/s";
  Config.SmsAPI.RateWait = 200ms;
  Config.SmsAPI.Fallbacks = {fallbackTo(fallback.Url())};
  ASSERT_TRUE(Finish(SendSMSWithRetries("123", "Hi")));
  ASSERT_TRUE(Finish(SendSMSWithRetries("123", "Hi")));
  EXPECT_EQ(primary.Count(), 1u);
  EXPECT_EQ(fallback.Count(), 1u);
  Lines w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "level=warning msg=\"SMS gateway " + primary.Name() + " failed, trying " +
                      fallback.Name() + ": SMS gateway " + primary.Name() +
                      " over its rate limit for longer than 200ms\"");
}

// A 429 with Retry-After pauses a paced gateway: the next delivery waits that long.
TEST_F(FailoverTest, RetryAfterOn429PausesAPacedGateway) {
  Gateway gateway(Reply(429, "slow down", {{"Retry-After", "1"}}));
  Config.SmsAPI.URL = gateway.Url();
  Config.SmsAPI.RateLimit = "100/s";
  EXPECT_EQ(failureOf(Finish(SendSMSWithRetries("123", "Hi"))), "slow down");
  gateway.Answer(Reply(200, kSuccess));
  EXPECT_TRUE(Finish(SendSMSWithRetries("123", "Hi")));
  auto arrivals = gateway.Arrivals();
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_GE(arrivals[1] - arrivals[0], 950ms);
}

// SMTP: a 421 greeting or a refused connection goes on to the next server, with the same
// login; a 5xx refusal is the message's and ends the round.
TEST_F(FailoverTest, EmailGoesOnToTheNextServerOnPassingFailures) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> primary;  // none: nothing listens
    std::string error;                                // the end of the failover warning
    bool failsOver = true;
  };
  const Case cases[] = {
      {"421", std::vector<std::string>{"421 4.7.0 try again later"},
       ": 421 4.7.0 try again later\""},
      {"refused", std::nullopt, "Connection refused\""},
      {"550",
       std::vector<std::string>{"220 ready", "250-localhost\n250 AUTH PLAIN", "235 ok",
                                "250 sender ok", "550 no such user"},
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearLines();
    std::optional<ScriptedSmtpServer> primary;
    if (c.primary) primary.emplace(*c.primary);
    ScriptedSmtpServer fallback(AcceptingSmtpDialogue());
    const std::string port =
        primary ? std::to_string(primary->Port()) : std::to_string(ClosedPort());
    Config.EmailSMTP.Port = port;
    Config.EmailSMTP.Fallbacks = {{"127.0.0.1", std::to_string(fallback.Port())}};
    Status sent = Finish(SendEmailWithRetries("ann@example.com", "Hi", "Line 1"));
    Lines w = warnings();
    if (!c.failsOver) {
      EXPECT_EQ(sent, Fail("550 no such user"));
      EXPECT_EQ(fallback.Connections(), 0);
      EXPECT_TRUE(w.empty());
      continue;
    }
    EXPECT_EQ(sent, Status{});
    EXPECT_EQ(fallback.Connections(), 1);
    ASSERT_TRUE(fallback.WaitForClose(5s));
    EXPECT_NE(std::find(fallback.Lines().begin(), fallback.Lines().end(),
                        "AUTH PLAIN AHNlbmRlckBleGFtcGxlLmNvbQBzM2NyZXQtcHc="),
              fallback.Lines().end());
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].starts_with("level=warning msg=\"SMTP server 127.0.0.1:" + port +
                                 " failed, trying 127.0.0.1:" + std::to_string(fallback.Port()) +
                                 ": "))
        << w[0];
    EXPECT_TRUE(w[0].ends_with(c.error)) << w[0];
  }
}

// Both SMTP servers open: "all SMTP servers unavailable", a passing failure.
TEST_F(FailoverTest, AllSmtpServersOpenFailAtOnce) {
  Config.EmailSMTP.Port = std::to_string(ClosedPort());
  Config.EmailSMTP.Fallbacks = {{"127.0.0.1", std::to_string(ClosedPort())}};
  Config.Delivery.BreakerFailures = 1;
  Config.Delivery.BreakerCooldown = 1h;
  EXPECT_NE(Finish(SendEmailWithRetries("ann@example.com", "Hi", "Line 1")), Status{});
  clearLines();
  auto round = Finish(SendEmailRound("ann@example.com", "Hi", "Line 1"));
  EXPECT_EQ(round.result, Fail("all SMTP servers unavailable"));
  ASSERT_FALSE(round.judged);
  EXPECT_TRUE(round.judged.error().passing);
  EXPECT_EQ(lines(), Lines{});  // no send was tried: not even the error line of one
}
}  // namespace
}  // namespace tidewell::services
