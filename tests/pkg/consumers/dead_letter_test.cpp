// The dead-letter topic and delivery retries of the queue intake, against librdkafka's mock
// cluster and a gateway stand-in: what is dead-lettered and how, and that nothing is
// committed past a dead letter the broker has not acknowledged.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "pkg/consumers/intake_harness.hpp"
#include "pkg/consumers/kafka_fixture.hpp"
#include "pkg/consumers/notify_consumer.hpp"
#include "support/gateway_stub.hpp"

namespace tidewell::consumers {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::IntakeThread;
using testing::MockKafka;
using testing::WaitFor;

// The Kafka protocol's API key of Produce requests, for the mock cluster's error injection.
constexpr std::int16_t kProduceApiKey = 0;

struct ReadLetter {
  std::optional<std::string> key;
  std::optional<std::string> value;  // absent for a null value
  std::map<std::string, std::string> headers;
};

// Partition 0 of the topic from the start: waits (bounded) for `count` messages, then
// half a second more for any surplus.
std::vector<ReadLetter> readTopic(const std::string& bootstraps, const std::string& topic,
                                  std::size_t count) {
  char errstr[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps.c_str(), errstr, sizeof errstr);
  rd_kafka_conf_set(conf, "group.id", "dead-letter-reader", errstr, sizeof errstr);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(parts, topic.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
  rd_kafka_assign(rk, parts);
  rd_kafka_topic_partition_list_destroy(parts);
  std::vector<ReadLetter> letters;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  bool settling = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!settling && letters.size() >= count) {
      settling = true;
      deadline = std::chrono::steady_clock::now() + 500ms;
    }
    rd_kafka_message_t* msg = rd_kafka_consumer_poll(rk, 100);
    if (!msg) continue;
    if (!msg->err) {
      ReadLetter letter;
      if (msg->key) letter.key = std::string(static_cast<const char*>(msg->key), msg->key_len);
      if (msg->payload)
        letter.value = std::string(static_cast<const char*>(msg->payload), msg->len);
      rd_kafka_headers_t* headers = nullptr;
      if (!rd_kafka_message_headers(msg, &headers)) {
        const char* name;
        const void* value;
        size_t size;
        for (size_t i = 0; !rd_kafka_header_get_all(headers, i, &name, &value, &size); ++i) {
          letter.headers[name] = std::string(static_cast<const char*>(value), size);
        }
      }
      letters.push_back(std::move(letter));
    }
    rd_kafka_message_destroy(msg);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return letters;
}

class DeadLetters : public testing::MockClusterSuite {
 protected:
  void SetUp() override {
    MockClusterSuite::SetUp();
    if (IsSkipped()) return;
    // The gateway refuses "refuse" for good, answers "flaky" with 503 once, takes the rest.
    gateway_.SetHandler([this](const tidewell::testing::RecordedRequest& request) {
      tidewell::testing::StubReply reply;
      std::lock_guard lock(mutex_);
      if (request.body.find("refuse") != std::string::npos) {
        reply.status = 400;
        reply.body = "number barred";
      } else if (request.body.find("flaky") != std::string::npos && !flakyAnswered_) {
        flakyAnswered_ = true;
        reply.status = 503;
        reply.body = "busy";
      } else {
        reply.body = R"({"a":"SUCCESSFUL"})";
      }
      return reply;
    });
    testing::UseGateway(gateway_.Url("/api/v2/sendsms"));
    config::Config.Delivery.Retries = 1;
    config::Config.Delivery.RetryBackoff = 10ms;
    config::Config.Delivery.RetryBackoffMax = 100ms;
  }

  // A fresh topic and its dead-letter topic ("<name>-dead"), one partition each.
  std::pair<std::string, std::string> topics(const std::string& name) {
    kafka_->CreateTopic(name);
    kafka_->CreateTopic(name + "-dead");
    return {name, name + "-dead"};
  }

  // Log lines holding the text, from the line numbered `since` on.
  std::size_t logged(std::string_view text, std::size_t since = 0) const {
    auto lines = logs_.Snapshot();
    std::size_t n = 0;
    for (std::size_t i = since; i < lines.size(); ++i)
      n += lines[i].find(text) != std::string::npos;
    return n;
  }

  tidewell::testing::GatewayStub gateway_;
  std::mutex mutex_;
  bool flakyAnswered_ = false;
};

// Each kind of undelivered message goes to the dead-letter topic with its key, its value
// and the two headers; delivered ones (a retried one included) do not; everything is
// committed. One at a time and with concurrent deliveries alike.
TEST_F(DeadLetters, UndeliveredMessagesAreKeptWithTheirErrorAndPosition) {
  for (int maxInFlight : {1, 4}) {
    const auto [topic, deadTopic] = topics("dl-kinds-" + std::to_string(maxInFlight));
    {
      std::lock_guard lock(mutex_);
      flakyAnswered_ = false;
    }
    struct Sent {
      std::optional<std::string> key;
      std::optional<std::string> value;  // absent: a null value, which stays null
      std::optional<std::string> error;  // dead-lettered with this error
    };
    const std::vector<Sent> sent = {
        {"k1", "hello", ""},  // the decoding error, whatever its wording
        {std::nullopt, R"({"recipient":"nobody","message":"x"})", "invalid contact type"},
        {"k3", R"({"recipient":"tel:1"})", "notification message is missing"},
        {"k4", R"({"recipient":"tel:2","message":"refuse"})", "number barred"},
        {"k5", R"({"recipient":"tel:3","message":"flaky"})", std::nullopt},
        {"k6", R"({"recipient":"tel:4","message":"fine"})", std::nullopt},
        {"k7", std::nullopt, ""},  // a tombstone
        {"k8", "", ""},            // an empty value, unlike a null one
        // A message that is no text: its decoding error, not a missing message.
        {"k9", R"({"recipient":"tel:5","message":5})", ""},
    };
    const std::size_t since = logs_.Size();
    for (const auto& s : sent) kafka_->Produce(topic, s.value, 0, s.key);
    IntakeThread intake(kafka_->Bootstraps(), topic, sent.size(), maxInFlight,
                        [&](IntakeOptions& o) { o.deadLetterTopic = deadTopic; });
    EXPECT_EQ(intake.Join(), sent.size());
    EXPECT_EQ(kafka_->Committed(topic), static_cast<std::int64_t>(sent.size()));

    std::vector<std::pair<std::size_t, const Sent*>> expected;
    for (std::size_t i = 0; i < sent.size(); ++i)
      if (sent[i].error) expected.emplace_back(i, &sent[i]);
    auto letters = readTopic(kafka_->Bootstraps(), deadTopic, expected.size());
    ASSERT_EQ(letters.size(), expected.size()) << "maxInFlight " << maxInFlight;
    // Concurrent deliveries may end in any order; match the letters by their source.
    for (const auto& [offset, s] : expected) {
      const std::string source = topic + "[0]@" + std::to_string(offset);
      auto it = std::find_if(letters.begin(), letters.end(), [&](const ReadLetter& l) {
        return l.headers.count("tidewell-source") && l.headers.at("tidewell-source") == source;
      });
      ASSERT_NE(it, letters.end()) << source;
      EXPECT_EQ(it->key, s->key) << source;
      EXPECT_EQ(it->value, s->value) << source;
      EXPECT_EQ(it->headers.size(), 2u) << source;
      const std::string error = it->headers["tidewell-error"];
      if (s->error->empty()) {
        EXPECT_FALSE(error.empty()) << source;
        EXPECT_NE(error, "invalid contact type") << source;
        EXPECT_NE(error, "notification message is missing") << source;
      } else {
        EXPECT_EQ(error, *s->error) << source;
      }
      EXPECT_EQ(logged("Dead-lettered " + source + " to " + deadTopic + ": ", since), 1u) << source;
    }
    EXPECT_EQ(logged("Retrying SMS delivery in ", since), 1u) << "the flaky one, retried once";
    // Concurrent deliveries' error lines name their message; one at a time they need not.
    const std::string barred = "Error in sending SMS number barred";
    EXPECT_EQ(logged(barred, since), 1u);
    EXPECT_EQ(logged(topic + "[0]@3: " + barred, since), maxInFlight > 1 ? 1u : 0u);
    EXPECT_EQ(logged(topic + "[0]@0: Received message is not in required format", since),
              maxInFlight > 1 ? 1u : 0u);
    EXPECT_EQ(logged("Dead-lettered ", since), expected.size());
  }
}

// A broker that refuses the dead letter: nothing is committed, not even a later delivered
// message of the partition; the dead letter is produced again with the backoff and, once
// acknowledged, everything is committed.
TEST_F(DeadLetters, RefusedDeadLetterHoldsTheCommitUntilAcknowledged) {
  for (int maxInFlight : {1, 4}) {
    const auto [topic, deadTopic] = topics("dl-refused-" + std::to_string(maxInFlight));
    config::Config.Delivery.RetryBackoff = 200ms;
    config::Config.Delivery.RetryBackoffMax = 200ms;
    const std::size_t since = logs_.Size();
    kafka_->Produce(topic, R"({"recipient":"tel:5","message":"refuse"})");
    kafka_->Produce(topic, R"({"recipient":"tel:6","message":"fine"})");
    // From now on the next three produce requests, the dead letter's, are refused.
    rd_kafka_mock_push_request_errors(
        kafka_->Cluster(), kProduceApiKey, 3, RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE,
        RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE, RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
    IntakeThread intake(kafka_->Bootstraps(), topic, 2, maxInFlight,
                        [&](IntakeOptions& o) { o.deadLetterTopic = deadTopic; });
    ASSERT_TRUE(WaitFor([&] { return logged("Error in dead-lettering ", since) >= 2; }))
        << "maxInFlight " << maxInFlight;
    EXPECT_EQ(logged("Dead-lettered ", since), 0u);
    EXPECT_LT(kafka_->Committed(topic), 0) << "committed past an unacknowledged dead letter";
    EXPECT_EQ(intake.Join(), 2u);
    EXPECT_EQ(logged("Error in dead-lettering " + topic + "[0]@0 to " + deadTopic), 3u);
    EXPECT_EQ(logged("Dead-lettered " + topic + "[0]@0 to " + deadTopic + ": number barred"), 1u);
    EXPECT_EQ(kafka_->Committed(topic), 2);
    auto letters = readTopic(kafka_->Bootstraps(), deadTopic, 1);
    ASSERT_EQ(letters.size(), 1u) << "kept once";
    EXPECT_EQ(letters[0].headers["tidewell-source"], topic + "[0]@0");
  }
}

// A message above a megabyte, which the cluster took and the intake read, is dead-lettered
// like any other: the dead letter is not refused by a size limit of the intake's own, which
// would hold the partition (and, one at a time, the whole intake) for ever.
TEST_F(DeadLetters, MessagesAboveAMegabyteAreKeptToo) {
  const std::string big =
      R"({"recipient":"nobody","message":")" + std::string(1'100'000, 'a') + R"("})";
  for (int maxInFlight : {1, 4}) {
    const auto [topic, deadTopic] = topics("dl-large-" + std::to_string(maxInFlight));
    const std::size_t since = logs_.Size();
    kafka_->Produce(topic, big, 0, "big");
    kafka_->Produce(topic, R"({"recipient":"tel:9","message":"after"})");
    IntakeThread intake(kafka_->Bootstraps(), topic, std::nullopt, maxInFlight,
                        [&](IntakeOptions& o) { o.deadLetterTopic = deadTopic; });
    EXPECT_TRUE(WaitFor([&] { return kafka_->Committed(topic) == 2; }))
        << "maxInFlight " << maxInFlight << ", committed " << kafka_->Committed(topic);
    intake.Stop();
    intake.Join();
    EXPECT_EQ(logged("Error in dead-lettering ", since), 0u);
    auto letters = readTopic(kafka_->Bootstraps(), deadTopic, 1);
    ASSERT_EQ(letters.size(), 1u) << "maxInFlight " << maxInFlight;
    EXPECT_EQ(letters[0].key, "big");
    EXPECT_EQ(letters[0].value, big);
    EXPECT_EQ(letters[0].headers["tidewell-error"], "invalid contact type");
  }
}

// A stop while the dead letter is refused: the message stays uncommitted, to be read again,
// and the consumer leaves its group at once (its message, ended, holds no drain).
TEST_F(DeadLetters, StopWhileRefusedCommitsNothing) {
  config::Config.Delivery.RetryBackoff = 10s;
  config::Config.Delivery.RetryBackoffMax = 10s;
  for (int maxInFlight : {1, 4}) {
    SCOPED_TRACE("maxInFlight " + std::to_string(maxInFlight));
    const auto [topic, deadTopic] = topics("dl-stop-" + std::to_string(maxInFlight));
    const std::size_t since = logs_.Size();
    kafka_->Produce(topic, R"({"recipient":"tel:7","message":"refuse"})");
    rd_kafka_mock_push_request_errors(kafka_->Cluster(), kProduceApiKey, 1,
                                      RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
    IntakeThread intake(kafka_->Bootstraps(), topic, std::nullopt, maxInFlight,
                        [&](IntakeOptions& o) { o.deadLetterTopic = deadTopic; });
    ASSERT_TRUE(WaitFor([&] { return logged("Error in dead-lettering ", since) >= 1; }));
    auto stopped = std::chrono::steady_clock::now();
    intake.Stop();
    intake.Join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s) << "the wait ends with the stop";
    EXPECT_LT(kafka_->Committed(topic), 0);
    EXPECT_EQ(logged("Dead-lettered ", since), 0u);
  }
}

// Without a dead-letter topic nothing is produced anywhere and every message is committed.
TEST_F(DeadLetters, OffByDefault) {
  const std::string topic = "dl-off";
  kafka_->CreateTopic(topic);
  kafka_->Produce(topic, "hello");
  kafka_->Produce(topic, R"({"recipient":"tel:8","message":"refuse"})");
  IntakeThread intake(kafka_->Bootstraps(), topic, 2);
  EXPECT_EQ(intake.Join(), 2u);
  EXPECT_EQ(kafka_->Committed(topic), 2);
  EXPECT_EQ(logged("Dead-lettered "), 0u);
  EXPECT_EQ(logged("dead-letter"), 0u);
}

// A SIGTERM while deliveries wait for their next attempt, against the service itself. A
// wait that ends after the grace period is cut: its message is neither dead-lettered nor
// committed (to be read again after the restart) and the stop says how many were left. A
// wait that ends within the grace period goes on and its delivery is committed. With and
// without a dead-letter topic, one at a time and concurrently.
TEST(DeadLetterService, StopDuringARetryWaitLosesNoMessage) {
  SKIP_UNDER_THREAD_SANITIZER();
  struct Case {
    bool deadLetters;
    int maxInFlight;
    const char* backoff;  // the wait before the first retry
    bool waitEndsInGrace;
  } cases[] = {
      {false, 1, "30s", false},
      {true, 1, "30s", false},
      {false, 4, "30s", false},
      {true, 4, "30s", false},
      {false, 1, "3s", true},
      {true, 4, "3s", true},
  };
  const int messages = 4;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dead letters " << c.deadLetters << ", in flight "
                                      << c.maxInFlight << ", backoff " << c.backoff);
    MockKafka kafka;  // a cluster of its own, for a group with no history
    const std::string topic = "service-retry-" + std::to_string(++n);
    kafka.CreateTopic(topic);
    kafka.CreateTopic(topic + "-dead");
    // Each number is refused with 503 on its first request and taken on the next.
    tidewell::testing::GatewayStub gateway;
    std::mutex mutex;
    std::set<std::string> refused;
    gateway.SetHandler([&](const tidewell::testing::RecordedRequest& request) {
      tidewell::testing::StubReply reply;
      std::lock_guard lock(mutex);
      if (refused.insert(request.body).second) {
        reply.status = 503;
        reply.body = "busy";
      } else {
        reply.body = R"({"a":"SUCCESSFUL"})";
      }
      return reply;
    });
    for (int i = 0; i < messages; ++i) {
      kafka.Produce(topic, R"({"recipient":"tel:)" + std::to_string(i) + R"(","message":"m"})");
    }
    auto env = testing::ChildEnvironment(kafka.Bootstraps(), topic, gateway.Url("/sms"),
                                         c.maxInFlight);
    env.push_back("DELIVERY_RETRIES=5");
    env.push_back(std::string("DELIVERY_RETRY_BACKOFF=") + c.backoff);
    env.push_back("DELIVERY_RETRY_BACKOFF_MAX=30s");
    if (c.deadLetters) env.push_back("KAFKA_DEAD_LETTER_TOPIC=" + topic + "-dead");
    ChildProcess service({TIDEWELL_BINARY_DIR "/src/cmd/tidewell/tidewell", "--scheme=http",
                          "--host=127.0.0.1", "--port=0", "--graceful-timeout=20s"},
                         env);
    auto logged = [&](std::string_view text) {
      std::size_t count = 0;
      for (const auto& l : service.err.Snapshot()) count += l.find(text) != std::string::npos;
      return count;
    };
    // One at a time, the first delivery waits; concurrently, all of them do.
    const std::size_t waiting = c.maxInFlight > 1 ? messages : 1;
    ASSERT_TRUE(WaitFor([&] { return logged("Retrying SMS delivery in ") >= waiting; }));
    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExit(25s), 0);
    if (c.waitEndsInGrace) {
      // The retried deliveries end and are committed; what was not read yet stays for later.
      EXPECT_EQ(gateway.RequestCount(), 2 * waiting);
      EXPECT_EQ(kafka.Committed(topic), static_cast<std::int64_t>(waiting));
      EXPECT_EQ(logged("unfinished"), 0u);
    } else {
      EXPECT_EQ(gateway.RequestCount(), waiting);
      EXPECT_LT(kafka.Committed(topic), 0);
      EXPECT_EQ(logged("Deliveries left unfinished by the stop: " + std::to_string(waiting) +
                       " (their messages are read again after the restart)"),
                1u);
    }
    if (c.deadLetters) EXPECT_TRUE(readTopic(kafka.Bootstraps(), topic + "-dead", 0).empty());
  }
}

// A gateway slower than the grace period (or no grace at all): the stop ends the process
// with the delivery unfinished, commits nothing and says so.
TEST(DeadLetterService, StopSaysWhichDeliveriesItLeftUnfinished) {
  SKIP_UNDER_THREAD_SANITIZER();
  for (const char* grace : {"0s", "2s"}) {
    SCOPED_TRACE(std::string("grace ") + grace);
    MockKafka kafka;
    const std::string topic = "service-slow";
    kafka.CreateTopic(topic);
    tidewell::testing::GatewayStub gateway;
    tidewell::testing::StubReply slow;
    slow.body = R"({"a":"SUCCESSFUL"})";
    slow.delay = 15s;
    gateway.SetReply(slow);
    kafka.Produce(topic, R"({"recipient":"tel:1","message":"m"})");
    ChildProcess service({TIDEWELL_BINARY_DIR "/src/cmd/tidewell/tidewell", "--scheme=http",
                          "--host=127.0.0.1", "--port=0",
                          std::string("--graceful-timeout=") + grace},
                         testing::ChildEnvironment(kafka.Bootstraps(), topic, gateway.Url("/sms")));
    ASSERT_TRUE(gateway.WaitForRequests(1, 30s));
    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExit(10s), 0);
    EXPECT_LT(kafka.Committed(topic), 0);
    std::size_t said = 0;
    for (const auto& l : service.err.Snapshot()) {
      said += l.find("Deliveries left unfinished by the stop: 1 (their messages are read again "
                     "after the restart)") != std::string::npos;
    }
    EXPECT_EQ(said, 1u);
  }
}

}  // namespace
}  // namespace tidewell::consumers
