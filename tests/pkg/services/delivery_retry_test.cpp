#include "pkg/services/delivery_retry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "config/config.hpp"
#include "pkg/metrics/metrics.hpp"
#include "platform/flags/values.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/io_pool.hpp"
#include "support/gateway_stub.hpp"
#include "support/raw_peer.hpp"
#include "support/smtp_peers.hpp"

namespace tidewell::services {
namespace {

using namespace std::chrono_literals;
using config::Config;
using Clock = std::chrono::steady_clock;
using testing::GatewayStub;
using testing::ScriptedSmtpServer;
using testing::StubReply;

// Runs during static initialisation, before main starts the tests, so proxy variables from the
// developer's shell are already gone when the first request to the loopback gateway is made.
[[maybe_unused]] const bool kNoProxies = [] {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    unsetenv(name);
  }
  return true;
}();

// The fixture puts both secrets into Config and searches the captured log for them after each
// test, so they must be strings that no ordinary log line would contain.
const char kAuthKey[] = "s3cr3t-auth-key";
const char kPassword[] = "s3cret-pw";
const char kSuccess[] = R"({"a":"SUCCESSFUL"})";

template <class T>
T finish(boost::asio::awaitable<T> work) {
  auto future =
      boost::asio::co_spawn(platform::NextIoContext(), std::move(work), boost::asio::use_future);
  if (future.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the delivery did not finish";
    std::abort();
  }
  return future.get();
}

// A loopback port that nothing listens on.
unsigned short closedPort() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor closes when the function returns, so
  // connections to that port are then refused.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// The gateway's replies in order, the last one repeating; records when each request came.
class ScriptedGateway {
 public:
  // The list needs at least one reply, since the last one is what repeats.
  explicit ScriptedGateway(std::vector<StubReply> replies) : replies_(std::move(replies)) {
    stub_.SetHandler([this](const testing::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      arrivals_.push_back(Clock::now());
      // The arrival is recorded first, so its index is size() - 1. With three replies, the second
      // request takes index 1, and a fourth takes min(3, 2) = 2, the last reply again.
      return replies_[std::min(arrivals_.size() - 1, replies_.size() - 1)];
    });
  }
  std::string Url() const { return stub_.Url("/api/v2/sendsms"); }
  std::vector<Clock::time_point> Arrivals() const {
    // Returns a copy under the lock, because the handler may append while the test thread reads.
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  GatewayStub& Stub() { return stub_; }

 private:
  GatewayStub stub_;
  mutable std::mutex mutex_;
  std::vector<StubReply> replies_;
  std::vector<Clock::time_point> arrivals_;
};

// The failure's message, or nothing when the send reported success.
std::optional<std::string> failureOf(const SmsResult& r) {
  if (r) return std::nullopt;
  return r.error().error.message;
}

StubReply reply(unsigned status, std::string body,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  StubReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Configuration and log lines of one test; the configuration is restored afterwards.
class DeliveryRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy is taken before any change, so TearDown can undo both these settings and whatever
    // the test body sets later.
    saved_ = Config;
    Config.SmsAPI.Enable = true;
    Config.SmsAPI.AuthKey = kAuthKey;
    Config.SmsAPI.RequestTemplate = R"({"to":"{{.to}}","message":"{{.message}}"})";
    Config.EmailSMTP.Enable = true;
    Config.EmailSMTP.FromAddress = "sender@example.com";
    Config.EmailSMTP.Password = kPassword;
    Config.EmailSMTP.Host = "127.0.0.1";
    // Keeps each line from "level=" on, dropping what precedes it, such as a time, so lines of two
    // runs can be compared for equality. A line without "level=" makes find return npos, which min
    // turns into the full length, and an empty string is stored.
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      line.remove_prefix(std::min(line.size(), line.find("level=")));
      if (line.ends_with('\n')) line.remove_suffix(1);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is removed before the fixture goes away.
    log::SetSinkForTesting(nullptr);
    // Undoes StopRetryWaits, whose effect outlasts the delivery it interrupted and would otherwise
    // end the waits of the following tests at once.
    ResumeRetryWaitsForTesting();
    Config = saved_;
    // Applies to every test of the fixture: neither secret may show up in the log. Only lines
    // caught since the last clearLines are still there to be searched.
    for (const auto& line : lines()) {
      EXPECT_EQ(line.find(kAuthKey), std::string::npos) << line;
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    }
  }

  // The count is of retries, not attempts: 3 allows four requests, which the warnings number as
  // "of 4".
  void retries(int count, std::chrono::nanoseconds backoff, std::chrono::nanoseconds max) {
    Config.Delivery.Retries = count;
    Config.Delivery.RetryBackoff = backoff;
    Config.Delivery.RetryBackoffMax = max;
  }

  void clearLines() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The retry warnings, and the waits they announced.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    // The prefix test works because the sink has already cut each line down to start at "level=".
    for (const auto& l : lines())
      if (l.starts_with("level=warning")) out.push_back(l);
    return out;
  }
  std::vector<std::chrono::nanoseconds> announcedWaits() const {
    std::vector<std::chrono::nanoseconds> waits;
    // Captures the duration text between "delivery in " and " (attempt", for example "300ms",
    // which is then parsed back into nanoseconds.
    static const std::regex pattern("delivery in ([0-9.a-z]+) \\(attempt");
    for (const auto& l : warnings()) {
      std::smatch m;
      if (!std::regex_search(l, m, pattern)) continue;
      waits.push_back(platform::flags::ParseDuration(m[1].str()).value());
    }
    return waits;
  }

  config::ConfigRecord saved_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// What the operations endpoint shows of the retries of a channel.
double retriesCounted(const std::string& channel) {
  // The key includes the closing brace and the space, so the value starts right after it. A result
  // of -1 means the channel has no such line, which keeps it apart from a count of zero.
  const std::string key = "tidewell_delivery_retries_total{channel=\"" + channel + "\"} ";
  std::istringstream lines(metrics::Exposition());
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(key)) return std::stod(line.substr(key.size()));
  return -1;
}

// 503, 503, 200: three requests, two warnings, the success of the third; each gap between
// requests is at least the announced wait; the first wait is the backoff itself (100 ms),
// the second stays under the doubling ceiling (200 ms).
TEST_F(DeliveryRetryTest, SmsPassingFailuresAreRetriedWithDoublingJitteredWaits) {
  ScriptedGateway gw({reply(503, "busy"), reply(503, "busy"), reply(200, kSuccess)});
  Config.SmsAPI.URL = gw.Url();
  retries(3, 100ms, 10s);
  metrics::Enable();
  const double retriedBefore = retriesCounted("sms");
  SmsResult r = finish(SendSMSWithRetries("123", "Hi"));
  EXPECT_EQ(retriesCounted("sms") - retriedBefore, 2);
  ASSERT_TRUE(r) << r.error().error;
  ASSERT_TRUE(*r);
  auto arrivals = gw.Arrivals();
  ASSERT_EQ(arrivals.size(), 3u);
  auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(w[0].find("Retrying SMS delivery in ") != std::string::npos) << w[0];
  EXPECT_TRUE(w[0].ends_with(" (attempt 2 of 4): busy\"")) << w[0];
  EXPECT_TRUE(w[1].ends_with(" (attempt 3 of 4): busy\"")) << w[1];
  auto waits = announcedWaits();
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], 100ms);
  EXPECT_LE(waits[1], 200ms);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_GE(arrivals[i + 1] - arrivals[i], waits[i] - 2ms) << "retry " << i + 1;
    EXPECT_LT(arrivals[i + 1] - arrivals[i], waits[i] + 2s) << "retry " << i + 1;
  }
}

// The first wait is the backoff exactly (capped); across many retries the later, jittered
// waits spread below the ceiling and never pass the cap.
TEST_F(DeliveryRetryTest, WaitsAreFullJitterUnderTheDoublingCeilingAndTheCap) {
  RetryPolicy policy{10, 100ms, 250ms};
  EXPECT_EQ(RetryPolicy({3, 1s, 30s}).WaitBefore(1, std::nullopt), 1s);
  EXPECT_EQ(RetryPolicy({3, 1s, 300ms}).WaitBefore(1, std::nullopt), 300ms);
  std::set<std::int64_t> seen;
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(policy.WaitBefore(1, std::nullopt), 100ms);
    for (int retry = 2; retry <= 5; ++retry) {
      auto wait = policy.WaitBefore(retry, std::nullopt);
      auto ceiling = std::min<std::chrono::nanoseconds>(100ms * (1 << (retry - 1)), 250ms);
      ASSERT_GE(wait.count(), 0);
      ASSERT_LE(wait, ceiling) << "retry " << retry;
      seen.insert(wait.count() / 10'000'000);  // 10 ms buckets
    }
  }
  EXPECT_GT(seen.size(), 15u) << "waits do not spread";
  EXPECT_EQ(policy.WaitBefore(1, 5s), 250ms) << "Retry-After is capped too";
  EXPECT_EQ(policy.WaitBefore(1, 40ms), 40ms);
  EXPECT_LE(RetryPolicy({60, 1s, 30s}).WaitBefore(60, std::nullopt), 30s) << "no overflow";
}

// 429 with Retry-After: 1 waits that second (announced as "1s"), capped by the maximum.
TEST_F(DeliveryRetryTest, RetryAfterOn429SetsTheWaitUpToTheCap) {
  using Wait = std::pair<std::chrono::milliseconds, const char*>;
  for (auto [max, announced] : {Wait{30s, "1s"}, Wait{300ms, "300ms"}}) {
    ScriptedGateway gw({reply(429, "slow down", {{"Retry-After", "1"}}), reply(200, kSuccess)});
    Config.SmsAPI.URL = gw.Url();
    retries(1, 10ms, std::chrono::duration_cast<std::chrono::nanoseconds>(max));
    clearLines();
    SmsResult r = finish(SendSMSWithRetries("123", "Hi"));
    EXPECT_TRUE(r) << r.error().error;
    auto arrivals = gw.Arrivals();
    ASSERT_EQ(arrivals.size(), 2u);
    auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find(std::string("Retrying SMS delivery in ") + announced +
                        " (attempt 2 of 2): slow down"),
              std::string::npos)
        << w[0];
    auto gap = arrivals[1] - arrivals[0];
    EXPECT_GE(gap, std::min<Clock::duration>(max, 1s) - 2ms);
    EXPECT_LT(gap, std::min<Clock::duration>(max, 1s) + 2s);
  }
}

// Final at once: one request, no warning, the error (or success) SendSMS gives.
TEST_F(DeliveryRetryTest, SmsFinalOutcomesAreNotRetried) {
  struct Case {
    StubReply reply;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {reply(400, "bad number"), "bad number"},
      {reply(404, "no such path"), "no such path"},
      {reply(201, "created"), "created"},
      {reply(200, R"({"a":"failed"})"), std::nullopt},  // no success member: no error either
  };
  for (const auto& c : cases) {
    ScriptedGateway gw({c.reply});
    Config.SmsAPI.URL = gw.Url();
    retries(3, 1ms, 1ms);
    clearLines();
    SmsResult r = finish(SendSMSWithRetries("123", "Hi"));
    EXPECT_EQ(failureOf(r), c.error) << c.reply.status;
    EXPECT_EQ(gw.Arrivals().size(), 1u) << c.reply.status;
    EXPECT_TRUE(warnings().empty()) << c.reply.status;
  }
}

// No reply at all (connection refused) passes: every attempt is made, and the caller gets
// the error of the last one, the same as one plain attempt gives.
TEST_F(DeliveryRetryTest, ConnectionRefusedIsRetriedAndEndsWithTheSameError) {
  Config.SmsAPI.URL = "http://127.0.0.1:" + std::to_string(closedPort()) + "/sms";
  SmsResult once = finish(SendSMS("123", "Hi"));
  ASSERT_FALSE(once);
  retries(2, 1ms, 5ms);
  clearLines();
  SmsResult r = finish(SendSMSWithRetries("123", "Hi"));
  EXPECT_EQ(failureOf(r), failureOf(once));
  auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_NE(w[1].find("(attempt 3 of 3): Post "), std::string::npos) << w[1];  // quotes escaped
  std::size_t requestLines = 0;
  for (const auto& l : lines()) requestLines += l.find("SMS request ") != std::string::npos;
  EXPECT_EQ(requestLines, 3u);
}

// A gateway that may have taken the request but gave no reply to judge gets it once, with
// retries left: the warning says the outcome is unknown and that it was not retried.
TEST_F(DeliveryRetryTest, SmsOfUnknownOutcomeIsSentOnce) {
  using testing::RawPeer;
  struct Case {
    const char* what;
    RawPeer::Mode mode;
    std::string reply;
  };
  const Case cases[] = {
      {"reset after reading the request", RawPeer::kResetAfterRequest, ""},
      {"never answers", RawPeer::kNeverAnswer, ""},
      {"junk status line", RawPeer::kCloseAfterReply, "JUNK\r\n\r\n"},
      {"bad chunk", RawPeer::kCloseAfterReply,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"body past the bound", RawPeer::kAnswerAll,
       "HTTP/1.1 200 OK\r\nContent-Length: 9000000\r\n\r\n" + std::string(9'000'000, 'x')},
      {"a head line past the bound", RawPeer::kAnswerAll,
       "HTTP/1.1 200 OK\r\nX-Long: " + std::string(200'000, 'v') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<RawPeer> gateway(std::in_place, c.mode, c.reply);
    Config.SmsAPI.URL = gateway->Url("/sms");
    retries(2, 1ms, 1ms);
    clearLines();
    auto pending = boost::asio::co_spawn(platform::NextIoContext(),
                                         SendSMSWithRetries("123", "Hi"), boost::asio::use_future);
    std::size_t received = 0;
    if (c.mode == RawPeer::kNeverAnswer) {
      // Rather than wait for the exchange limit, the gateway goes away once it has had the
      // request a while: its connections close, unanswered.
      ASSERT_TRUE(gateway->WaitForRequests(1, 10s));
      std::this_thread::sleep_for(300ms);
      received = gateway->RequestsWithBody(R"({"message":"Hi","to":"123"})");
      gateway.reset();
    }
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    if (gateway) received = gateway->RequestsWithBody(R"({"message":"Hi","to":"123"})");
    EXPECT_FALSE(pending.get());
    EXPECT_EQ(received, 1u);
    auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("SMS delivery failed, outcome unknown, not retried: Post "),
              std::string::npos)
        << w[0];
  }
}

// With nothing set, a passing failure is tried once and logs exactly what SendSMS logs.
TEST_F(DeliveryRetryTest, DefaultsTryOnceWithTheSameLines) {
  ScriptedGateway gw({reply(503, "busy")});
  Config.SmsAPI.URL = gw.Url();
  Config.Delivery = config::ConfigRecord{}.Delivery;
  SmsResult r = finish(SendSMSWithRetries("123", "Hi"));
  EXPECT_EQ(failureOf(r), "busy");
  EXPECT_EQ(gw.Arrivals().size(), 1u);
  auto withRetries = lines();
  clearLines();
  finish(SendSMS("123", "Hi"));
  EXPECT_EQ(withRetries, lines());
}

// The stop ends a wait at once: the delivery ends with its last error, marked as cut by
// the stop, and later waits end at once too.
TEST_F(DeliveryRetryTest, StopEndsTheWaitsWithTheLastError) {
  ScriptedGateway gw({reply(503, "busy")});
  Config.SmsAPI.URL = gw.Url();
  retries(5, 20s, 20s);
  auto started = Clock::now();
  bool cut = false;
  auto pending = boost::asio::co_spawn(platform::NextIoContext(),
                                       SendSMSWithRetries("123", "Hi", std::nullopt, &cut),
                                       boost::asio::use_future);
  ASSERT_TRUE(gw.Stub().WaitForRequests(1, 10s));
  for (int i = 0; i < 100 && warnings().empty(); ++i) std::this_thread::sleep_for(10ms);
  StopRetryWaits();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(failureOf(pending.get()), "busy");
  EXPECT_TRUE(cut) << "the stop, not the gateway, ended the delivery";
  EXPECT_EQ(gw.Arrivals().size(), 1u);
  SmsResult later = finish(SendSMSWithRetries("123", "Hi"));
  EXPECT_EQ(failureOf(later), "busy");
  EXPECT_EQ(gw.Arrivals().size(), 2u);
  EXPECT_LT(Clock::now() - started, 15s);
}

// Replies in the order the client needs them: greeting, EHLO, AUTH, MAIL, RCPT, DATA, end of
// message, QUIT. The EHLO reply is one entry of two lines, and it must offer AUTH because the
// fixture sets a password.
std::vector<std::string> acceptingDialogue() {
  return {"220 ready",   "250-localhost\n250 AUTH PLAIN",
          "235 ok",      "250 sender ok",
          "250 rcpt ok", "354 go ahead",
          "250 queued",  "221 bye"};
}

// An SMTP server that answers 421 first and takes the message on the next connection.
TEST_F(DeliveryRetryTest, Email421IsRetriedOnANewConnection) {
  ScriptedSmtpServer smtp(
      std::vector<std::vector<std::string>>{{"421 4.7.0 try again later"}, acceptingDialogue()});
  Config.EmailSMTP.Port = std::to_string(smtp.Port());
  retries(2, 50ms, 1s);
  auto sent = finish(SendEmailWithRetries("ann@example.com", "Hi", "Line 1"));
  EXPECT_EQ(sent, Status{});
  EXPECT_EQ(smtp.Connections(), 2);
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("Retrying Email delivery in "), std::string::npos) << w[0];
  EXPECT_NE(w[0].find(" (attempt 2 of 3): 421 4.7.0 try again later"), std::string::npos) << w[0];
}

// A 5xx reply is final: one connection, the reply as the error, no warning.
TEST_F(DeliveryRetryTest, Email5xxIsFinal) {
  ScriptedSmtpServer smtp(std::vector<std::string>{"220 ready", "250-localhost\n250 AUTH PLAIN",
                                                   "235 ok", "250 sender ok", "550 no such user"});
  Config.EmailSMTP.Port = std::to_string(smtp.Port());
  retries(2, 1ms, 1ms);
  auto sent = finish(SendEmailWithRetries("ann@example.com", "Hi", "Line 1"));
  EXPECT_EQ(sent, Fail("550 no such user"));
  EXPECT_EQ(smtp.Connections(), 1);
  EXPECT_TRUE(warnings().empty());
}

// A mail server that takes the data and closes before answering it gets the message once;
// one that closes before the data is tried again.
TEST_F(DeliveryRetryTest, EmailOfUnknownOutcomeIsSentOnce) {
  auto upToData = acceptingDialogue();
  upToData.resize(6);  // up to "354 go ahead"
  auto closedAfterData = upToData;
  closedAfterData.push_back(ScriptedSmtpServer::kClose);
  ScriptedSmtpServer taken(closedAfterData);
  Config.EmailSMTP.Port = std::to_string(taken.Port());
  retries(2, 1ms, 1ms);
  auto sent = finish(SendEmailWithRetries("ann@example.com", "Hi", "Line 1"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(taken.Connections(), 1);
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("Email delivery failed, outcome unknown, not retried: "),
            std::string::npos)
      << w[0];

  auto closedBeforeData = upToData;
  closedBeforeData[4] = ScriptedSmtpServer::kClose;  // instead of the recipient's 250
  ScriptedSmtpServer dropped(closedBeforeData);
  Config.EmailSMTP.Port = std::to_string(dropped.Port());
  clearLines();
  EXPECT_FALSE(finish(SendEmailWithRetries("ann@example.com", "Hi", "Line 1")));
  EXPECT_EQ(dropped.Connections(), 3);
}

// The SMTP client's outcome decides, not the text: not delivered passes, unknown is final
// and said so, anything else is final.
TEST(JudgeEmail, PassesWhatWasNotDelivered) {
  struct Case {
    const char* text;
    Outcome outcome;
    bool passing;
    bool outcomeUnknown;
  };
  const Case cases[] = {
      {"dial 127.0.0.1:1: Connection refused", Outcome::notDelivered, true, false},
      {"421 4.7.0 try again later", Outcome::notDelivered, true, false},
      {"read: End of file", Outcome::unknown, false, true},
      {"smtp: timeout waiting for server reply", Outcome::unknown, false, true},
      {"550 no such user", Outcome::unjudged, false, false},
      {"451 written by something that is not the SMTP client", Outcome::unjudged, false, false},
  };
  for (const auto& c : cases) {
    auto judged = JudgeEmail(Fail(c.text, c.outcome));
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().passing, c.passing) << c.text;
    EXPECT_EQ(judged.error().outcomeUnknown, c.outcomeUnknown) << c.text;
    EXPECT_EQ(judged.error().error, c.text);
  }
  EXPECT_TRUE(JudgeEmail(Status{}));
}

// Which SMS failures pass: no reply when the request was not delivered, 429 and 5xx;
// Retry-After counts only on 429 and 503. No reply after the request went out is final.
TEST(JudgeSms, StatusAndRetryAfterOfTheFailure) {
  using std::chrono::seconds;
  struct Case {
    long status;
    std::string retryAfter;
    bool passing;
    std::optional<std::chrono::nanoseconds> wait;
    Outcome outcome = Outcome::unjudged;
    bool outcomeUnknown = false;
  };
  const Case cases[] = {
      {0, "", true, std::nullopt, Outcome::notDelivered},
      {0, "", false, std::nullopt, Outcome::unknown, true},
      {0, "", false, std::nullopt, Outcome::unjudged},
      {429, "7", true, seconds(7)},
      {503, "2", true, seconds(2)},
      {500, "9", true, std::nullopt},
      {502, "", true, std::nullopt},
      {400, "5", false, std::nullopt},
      {307, "", false, std::nullopt},
      {201, "", false, std::nullopt},
  };
  const auto now = RetryClock::now();
  for (const auto& c : cases) {
    const SmsResult failed =
        std::unexpected(SmsFailure{Error{"why", c.outcome}, c.status, c.retryAfter});
    auto judged = JudgeSms(failed, now);
    ASSERT_FALSE(judged) << c.status;
    EXPECT_EQ(judged.error().error, "why") << c.status;
    EXPECT_EQ(judged.error().passing, c.passing) << c.status;
    EXPECT_EQ(judged.error().outcomeUnknown, c.outcomeUnknown) << c.status;
    EXPECT_EQ(judged.error().retryAfter, c.wait) << c.status;
  }
  EXPECT_TRUE(JudgeSms(SmsResult{}, now)) << "a success without a reply is no failure";
  EXPECT_TRUE(JudgeSms(SmsResult{boost::json::object{{"a", "SUCCESSFUL"}}}, now));
}

// Retry-After as delay seconds or an HTTP date (three forms); anything else is ignored.
TEST(ParseRetryAfter, SecondsAndDates) {
  const auto now = RetryClock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  using std::chrono::nanoseconds;
  // The dates are measured against the fixed now of 08:49:37, so 08:49:47 gives 10 s and 08:50:37
  // gives 60 s. A past date gives zero, meaning retry at once, while nullopt means the header has
  // no say.
  const std::pair<const char*, std::optional<nanoseconds>> cases[] = {
      {"1", 1s},
      {" 120 ", 120s},
      {"0", 0s},
      {"Sun, 06 Nov 1994 08:49:47 GMT", 10s},
      {"Sunday, 06-Nov-94 08:50:37 GMT", 60s},
      {"Sun Nov  6 08:49:39 1994", 2s},
      {"Sun, 06 Nov 1994 08:40:00 GMT", 0s},  // past
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"soon", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(ParseRetryAfter(text, now), want) << text;
}

}  // namespace
}  // namespace tidewell::services
