// The intake against librdkafka's mock cluster on loopback: what it prints, logs, delivers
// and commits for each kind of message.
#include "pkg/consumers/notify_consumer.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "pkg/consumers/intake_harness.hpp"
#include "pkg/consumers/kafka_fixture.hpp"
#include "platform/log/log.hpp"
#include "support/gateway_stub.hpp"

namespace tidewell::consumers {
namespace {

using testing::ChildProcess;
using testing::IntakeThread;
using testing::Lines;
using testing::MockKafka;
using testing::WaitFor;

// A loopback port that nothing listens on.
unsigned short ClosedPort() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor closes as the function returns, so a
  // later connection to the port it reported is refused instead of left waiting.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

class NotifyIntake : public testing::MockClusterSuite {
 protected:
  // Callers note logs_.Size() before they act and pass it here. The min clamps an index past the
  // end, which then gives an empty result instead of an invalid iterator range.
  std::vector<std::string> LogsSince(std::size_t first) {
    auto all = logs_.Snapshot();
    return {all.begin() + std::min(first, all.size()), all.end()};
  }
};

std::string Join(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// Sends the cases one at a time through a single intake and waits for each commit before the next,
// so whatever was added since the marks belongs to the current case.
TEST_F(NotifyIntake, HandlesEveryKindOfValueAndCommitsEachOne) {
  const std::string topic = "kinds";
  kafka_->CreateTopic(topic);
  // SMS through a gateway stand-in that refuses number 999; e-mail to a closed port.
  tidewell::testing::GatewayStub gateway;
  gateway.SetHandler([](const tidewell::testing::RecordedRequest& request) {
    if (request.body.find("999") != std::string::npos) {
      return tidewell::testing::StubReply{.status = 500, .body = "gateway down"};
    }
    return tidewell::testing::StubReply{.status = 200, .body = R"({"a":"SUCCESSFUL"})"};
  });
  config::Config.SmsAPI.Enable = true;
  config::Config.SmsAPI.URL = gateway.Url("/api/v2/sendsms");
  config::Config.SmsAPI.AuthKey = "key";
  config::Config.SmsAPI.RequestTemplate = R"({"to":"{{.to}}","message":"{{.message}}"})";
  config::Config.EmailSMTP.Enable = true;
  config::Config.EmailSMTP.Host = "127.0.0.1";
  // With nobody listening, a mail attempt fails at connect; the resulting "Error in sending Email"
  // is how the cases tell that the mail route was taken.
  config::Config.EmailSMTP.Port = std::to_string(ClosedPort());
  config::Config.EmailSMTP.FromAddress = "me@example.com";

  // 1 << 20 is 1,048,576 letters; the JSON around them adds 39 bytes, so the whole value is
  // 1,048,615 bytes, just over 1 MiB.
  const std::string bigMessage(1 << 20, 'a');
  const std::string big = R"({"recipient":"mailto:ann","message":")" + bigMessage + R"("})";
  // The brackets balance, so this is well-formed JSON nested 100,000 deep. A parser that recursed
  // once per level without a limit could exhaust the stack; the case expects a logged format error
  // and a commit.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');

  struct Case {
    std::string name;
    // Unset means a Kafka record without a value, which is not the same as an empty one; it prints
    // as nothing after the colon.
    std::optional<std::string> value;
    std::vector<std::string> want;    // log fragments, in this order
    std::vector<std::string> absent;  // log fragments that must not appear
    std::optional<std::string> sms;   // body the gateway receives, if any
    std::optional<std::string> shown = std::nullopt;  // the value as printed, when not as is
  };
  const std::string invalidNil =
      "Invalid notification contact {Message:<nil> Recipient:<nil> Subject:}, invalid contact "
      "type";
  // This line tells values that fail to decode from values that decode to nothing: "hello" logs it
  // before the invalid contact, while "{}" and "null" must not log it.
  const std::string format = "Received message is not in required format";
  // The template puts "to" before "message", but this body has them the other way round, so it is
  // not simply the template filled in as text. The tel: marker is gone from the number as well.
  const std::string hiTo12345 = R"({"message":"Hi","to":"12345"})";
  // A wrong-typed subject is logged as a format error, yet the recipient and message beside it are
  // still used and the SMS goes out. A recipient with both markers goes by mail and sends no SMS.
  const Case cases[] = {
      {"sms", R"({"recipient":"tel:12345","message":"Hi"})", {}, {"level=error"}, hiTo12345},
      {"sms refused",
       R"({"recipient":"tel:999","message":"x"})",
       {"Error in sending SMS gateway down"},
       {},
       R"({"message":"x","to":"999"})"},
      {"not json", "hello", {format, invalidNil}, {}},
      {"empty object", "{}", {invalidNil}, {format}},
      {"null", "null", {invalidNil}, {format}},
      {"wrong-typed subject",
       R"({"recipient":"tel:12345","message":"Hi","subject":5})",
       {format},
       {"Error in sending"},
       hiTo12345},
      {"both markers",
       R"({"recipient":"tel:12345 mailto:ann","message":"Hi"})",
       {"Error in sending Email"},
       {"SMS"}},
      {"names in other case",
       R"({"RECIPIENT":"mailto:ann","Message":"Hi"})",
       {"Error in sending Email"},
       {format, "Invalid notification contact"}},
      {"message unset",
       R"({"recipient":"tel:12345"})",
       {"Notification message is missing for {Message:<nil> Recipient:tel:12345 Subject:}"},
       {}},
      {"value unset", std::nullopt, {format, invalidNil}, {}},
      {"binary",
       std::string("\x00\xff\xfe{\x01", 5),
       {format, invalidNil},
       {},
       std::nullopt,
       "\\x00\xff\xfe{\\x01"},
      // A value can neither forge a line of its own nor send control codes to a terminal.
      {"line breaks and escapes",
       "Hi\nMessage on kinds[0]@99: forged\r\x1b[2J\tend",
       {format, invalidNil},
       {},
       std::nullopt,
       "Hi\\nMessage on kinds[0]@99: forged\\r\\x1b[2J\\tend"},
      {"1 MB request", big, {"Error in sending Email"}, {format}},
      {"deeply nested", deep, {format, invalidNil}, {}},
  };

  IntakeThread intake(kafka_->Bootstraps(), topic);
  // Counts the records produced. Kafka commits the next offset to read, so after the first record,
  // printed as @0, the committed offset to wait for is 1.
  std::int64_t offset = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t logStart = logs_.Size();
    std::size_t outStart = intake.out.Size();
    std::size_t smsStart = gateway.RequestCount();
    kafka_->Produce(topic, c.value);
    ++offset;
    // The commit is taken as the last step for a record: once it shows, the checks below read
    // output, logs and requests without more waiting. A timeout ends the test, since later cases
    // build on this offset.
    ASSERT_TRUE(WaitFor([&] { return kafka_->Committed(topic) == offset; }))
        << "committed " << kafka_->Committed(topic);

    auto out = intake.out.Snapshot();
    ASSERT_EQ(out.size(), outStart + 1);
    EXPECT_EQ(out.back(), "Message on kinds[0]@" + std::to_string(offset - 1) + ": " +
                              c.shown.value_or(c.value.value_or("")) + "\n");

    auto logs = LogsSince(logStart);
    // Cursor for an ordered search. It steps past each match, so one line cannot satisfy two
    // fragments: a format error found at index 0 makes the search for the invalid contact start at
    // 1. After a missing fragment it stays beyond the end, and the fragments that follow fail too.
    std::size_t at = 0;
    for (const auto& fragment : c.want) {
      while (at < logs.size() && logs[at].find(fragment) == std::string::npos) ++at;
      EXPECT_LT(at, logs.size()) << "missing in order: " << fragment << "\n" << Join(logs);
      ++at;
    }
    auto requests = gateway.Requests();
    ASSERT_EQ(requests.size(), smsStart + (c.sms ? 1 : 0));
    if (c.sms) {
      EXPECT_EQ(requests.back().body, *c.sms);
    }
    for (const auto& fragment : c.absent) {
      EXPECT_EQ(Join(logs).find(fragment), std::string::npos) << fragment << "\n" << Join(logs);
    }
  }
  intake.Stop();
  EXPECT_EQ(intake.Join(), std::size(cases));
}

TEST_F(NotifyIntake, StartsAtEarliestAndResumesAfterTheLastCommit) {
  const std::string topic = "restart";
  kafka_->CreateTopic(topic);
  for (int i = 0; i < 3; ++i) kafka_->Produce(topic, "{}");
  {
    // The three records were there before this group had committed anything, so they arrive only
    // if reading starts at the earliest offset. The 3 makes the intake end by itself after three
    // records.
    IntakeThread first(kafka_->Bootstraps(), topic, 3);
    EXPECT_EQ(first.Join(), 3u);
    EXPECT_EQ(first.out.Snapshot(), (std::vector<std::string>{"Message on restart[0]@0: {}\n",
                                                              "Message on restart[0]@1: {}\n",
                                                              "Message on restart[0]@2: {}\n"}));
  }
  EXPECT_EQ(kafka_->Committed(topic), 3);

  kafka_->Produce(topic, "null");
  kafka_->Produce(topic, "{}");
  // The second intake must begin at offset 3: a lower one would mean repeated records, a higher
  // one lost records.
  IntakeThread second(kafka_->Bootstraps(), topic, 2);
  EXPECT_EQ(second.Join(), 2u);
  EXPECT_EQ(second.out.Snapshot(), (std::vector<std::string>{"Message on restart[0]@3: null\n",
                                                             "Message on restart[0]@4: {}\n"}));
  EXPECT_EQ(kafka_->Committed(topic), 5);
}

TEST_F(NotifyIntake, UnreachableBrokersShowAsConsumerErrors) {
  IntakeThread intake("127.0.0.1:" + std::to_string(ClosedPort()), "notify");
  ASSERT_TRUE(WaitFor([&] { return intake.out.Size() > 0; }));
  intake.Stop();
  EXPECT_EQ(intake.Join(), 0u);
  for (const auto& line : intake.out.Snapshot()) {
    EXPECT_TRUE(line.starts_with("Consumer error: ")) << line;
    EXPECT_TRUE(line.ends_with(" \n")) << line;
  }
  // One line naming the refusal is enough, as librdkafka may report further errors, for instance
  // that all brokers are down.
  EXPECT_NE(Join(intake.out.Snapshot()).find("Connection refused"), std::string::npos)
      << Join(intake.out.Snapshot());
}

TEST_F(NotifyIntake, FailedSubscriptionLogsTheErrorAndEnds) {
  IntakeThread intake("127.0.0.1:" + std::to_string(ClosedPort()), "");
  // Stop() is not called here: Join returns because the loop ends by itself once the subscription
  // fails.
  EXPECT_EQ(intake.Join(), 0u);
  EXPECT_EQ(intake.out.Size(), 0u);
  auto logs = logs_.Snapshot();
  ASSERT_EQ(logs.size(), 1u) << Join(logs);
  EXPECT_NE(logs[0].find("level=error msg=\"Local: Invalid argument or configuration\""),
            std::string::npos)
      << logs[0];
}

// The service's start-up path: Init with Kafka enabled runs the loop on its own thread,
// reading the topic the configuration names and printing to standard output; a SIGTERM
// stops it at once when nothing is in flight.
TEST(NotifyConsumerProcess, InitReadsTheConfiguredTopicAndPrintsToStandardOutput) {
  SKIP_UNDER_THREAD_SANITIZER();
  MockKafka kafka;
  const std::string topic = "orders.notify";
  kafka.CreateTopic(topic);
  kafka.Produce(topic, "{}");
  kafka.Produce(topic, "hello");

  ChildProcess child({TIDEWELL_BINARY_DIR "/tests/pkg/consumers/notify_intake_child"},
                     testing::ChildEnvironment(kafka.Bootstraps(), topic, "http://127.0.0.1:1/"));
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(WaitFor([&] { return child.out.Size() >= 2; })) << Join(child.err.Snapshot());
  EXPECT_EQ(child.out.Snapshot(),
            (std::vector<std::string>{"Message on orders.notify[0]@0: {}\n",
                                      "Message on orders.notify[0]@1: hello\n"}));
  // The commit can follow the printed line, so it is awaited on its own; signalling earlier could
  // catch the second record still in flight.
  EXPECT_TRUE(WaitFor([&] { return kafka.Committed(topic) == 2; }))
      << "committed " << kafka.Committed(topic);

  child.Signal(SIGTERM);
  // The child allows deliveries 10 s to finish and also returns 0 when its 120 s run out, so the 5
  // s limit is what shows a prompt stop.
  EXPECT_EQ(child.WaitExit(std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace tidewell::consumers
