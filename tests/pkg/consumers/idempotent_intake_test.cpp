// The queue intake with idempotency keys, against librdkafka's mock cluster, an SMS gateway
// stand-in and (for the shared store) a real redis-server: duplicates are committed without
// a delivery, REST and the intake share one key space, and a store that cannot answer holds
// the message back.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "pkg/consumers/intake_harness.hpp"
#include "pkg/idempotency/guard.hpp"
#include "pkg/idempotency/memory_store.hpp"
#include "pkg/idempotency/redis_store.hpp"
#include "support/delivery_support.hpp"
#include "support/gateway_stub.hpp"
#include "support/raw_peer.hpp"
#include "support/redis_server.hpp"
#include "swagger_gen/restapi/api/served_api_fixture.hpp"
#include "swagger_gen/restapi/configure_tidewell.hpp"

namespace tidewell::consumers {
namespace {

using namespace std::chrono_literals;
using testing::IntakeThread;
using testing::WaitFor;
using Headers = std::vector<std::pair<std::string, std::string>>;
using idempotency::Settings;

class IdempotentIntake : public testing::MockClusterSuite {
 protected:
  void SetUp() override {
    MockClusterSuite::SetUp();
    if (IsSkipped()) return;
    testing::UseGateway(gateway_.Url("/sms"));
    gateway_.SetReply({.status = 200, .body = R"({"a":"SUCCESSFUL"})"});
    config::Config.Delivery.RetryBackoff = 50ms;
    config::Config.Delivery.RetryBackoffMax = 200ms;
    guard(std::make_unique<idempotency::MemoryStore>(1000));
  }
  void TearDown() override {
    idempotency::SetServiceGuard(nullptr);
    MockClusterSuite::TearDown();
  }
  static void guard(std::unique_ptr<idempotency::Store> store, Settings settings = {}) {
    idempotency::SetServiceGuard(std::make_unique<idempotency::Guard>(std::move(store), settings));
  }
  static std::string sms(const std::string& text) {
    return R"({"recipient":"tel:12345","message":")" + text + R"("})";
  }
  // The SMS texts the gateway received, in order.
  std::vector<std::string> delivered() {
    std::vector<std::string> texts;
    for (const auto& request : gateway_.Requests()) texts.push_back(testing::SmsText(request.body));
    return texts;
  }
  std::size_t logged(std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : logs_.Snapshot()) n += line.find(text) != std::string::npos;
    return n;
  }

  tidewell::testing::GatewayStub gateway_;
};

TEST_F(IdempotentIntake, DuplicatesAreCommittedWithoutDelivery) {
  struct Message {
    std::string text;
    std::optional<std::string> recordKey;
    Headers headers;
  };
  struct Case {
    std::string name;
    bool keyIsIdempotencyKey;
    int maxInFlight;
    std::vector<Message> messages;
    std::vector<std::string> delivered;  // texts in order; with several in flight, sorted
    std::vector<int> skipped;            // offsets; with several in flight, any of a key's
    std::size_t skippedCount;
  };
  const Headers a{{"idempotency-key", "a"}};
  const Headers b{{"idempotency-key", "b"}};
  const Case cases[] = {
      {"by header",
       false,
       1,
       {{"1", std::nullopt, a},
        {"2", std::nullopt, a},
        {"3", std::nullopt, b},
        {"4", "a", {}},
        {"5", std::nullopt, {}},
        {"6", std::nullopt, {}}},
       {"1", "3", "4", "5", "6"},  // a record key counts only when the setting says so
       {1},
       1},
      {"by record key",
       true,
       1,
       {{"1", "a", {}}, {"2", "a", {}}, {"3", std::nullopt, a}, {"4", "b", a}, {"5", "b", {}}},
       {"1", "5"},  // the header wins over the record key
       {1, 2, 3},
       3},
      // Which message of a key goes out is a race here; one per key does.
      {"several in flight",
       false,
       4,
       {{"a1", std::nullopt, a},
        {"a2", std::nullopt, a},
        {"a3", std::nullopt, a},
        {"b4", std::nullopt, b},
        {"b5", std::nullopt, b}},
       {"a", "b"},
       {},
       3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string topic = "idem" + std::to_string(n++);
    kafka_->CreateTopic(topic);
    config::Config.Kafka.KeyIsIdempotencyKey = c.keyIsIdempotencyKey;
    guard(std::make_unique<idempotency::MemoryStore>(1000));
    const std::size_t before = gateway_.RequestCount();
    const std::size_t skippedBefore = logged("Skipped duplicate");
    for (const auto& m : c.messages) kafka_->Produce(topic, sms(m.text), 0, m.recordKey, m.headers);
    IntakeThread intake(kafka_->Bootstraps(), topic, c.messages.size(), c.maxInFlight);
    EXPECT_EQ(intake.Join(), c.messages.size());
    EXPECT_EQ(kafka_->Committed(topic), static_cast<std::int64_t>(c.messages.size()));
    auto texts = delivered();
    std::vector<std::string> now(texts.begin() + before, texts.end());
    if (c.maxInFlight > 1) {
      for (auto& text : now) text = text.substr(0, 1);  // the key's letter
      std::sort(now.begin(), now.end());
    }
    EXPECT_EQ(now, c.delivered);
    for (int offset : c.skipped)
      EXPECT_EQ(logged("Skipped duplicate " + topic + "[0]@" + std::to_string(offset) +
                       ": already delivered"),
                1u)
          << offset;
    EXPECT_EQ(logged("Skipped duplicate") - skippedBefore, c.skippedCount);
  }
}

TEST_F(IdempotentIntake, KeySentByRestThenQueuedGoesOnce) {
  tidewell::testing::ServedApi server({.serve = restapi::configureAPI});
  auto reply = tidewell::testing::Fetch(
      {.method = "POST",
       .url = server.Url("/tidewell/v1/notification"),
       .headers = {"Content-Type: application/json", "Idempotency-Key: shared-1"},
       .body = sms("by rest")});
  ASSERT_EQ(reply.status, 200) << reply.body;

  const std::string topic = "after-rest";
  kafka_->CreateTopic(topic);
  kafka_->Produce(topic, sms("by queue"), 0, std::nullopt, {{"idempotency-key", "shared-1"}});
  kafka_->Produce(topic, sms("other"), 0, std::nullopt, {{"idempotency-key", "shared-2"}});
  IntakeThread intake(kafka_->Bootstraps(), topic, 2);
  EXPECT_EQ(intake.Join(), 2u);
  EXPECT_EQ(delivered(), (std::vector<std::string>{"by rest", "other"}));
  EXPECT_EQ(kafka_->Committed(topic), 2);
}

// A message whose delivery may have reached the gateway settles its key: its redelivery (or
// the same key by REST) is not sent again. One refused before it was sent frees its key. Both
// stores: the in-process one and a real redis-server.
TEST_F(IdempotentIntake, FailureOfUnknownOutcomeSettlesTheKey) {
  tidewell::testing::RawPeer takesAndResets(tidewell::testing::RawPeer::kResetAfterRequest);
  struct Case {
    const char* what;
    std::string url;
    bool settled;
  };
  const Case cases[] = {
      {"reset after reading the request", takesAndResets.Url("/sms"), true},
      {"connection refused",
       "http://127.0.0.1:" + std::to_string(tidewell::testing::ClosedPort()) + "/sms", false},
  };
  tidewell::testing::ServedApi server({.serve = restapi::configureAPI});
  tidewell::testing::RedisServer redis;
  int n = 0;
  for (bool shared : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(shared ? "redis" : "in-process");
      if (shared) {
        guard(std::make_unique<idempotency::RedisStore>(*platform::redis::ParseUrl(redis.Url()),
                                                        1000ms));
      } else {
        guard(std::make_unique<idempotency::MemoryStore>(1000));
      }
      const std::string topic = "unknown" + std::to_string(n++);
      const std::string key = "k-" + topic;
      kafka_->CreateTopic(topic);
      kafka_->Produce(topic, sms("first"), 0, std::nullopt, {{"idempotency-key", key}});
      config::Config.SmsAPI.URL = c.url;
      {
        IntakeThread intake(kafka_->Bootstraps(), topic, 1);
        EXPECT_EQ(intake.Join(), 1u);
      }
      EXPECT_EQ(kafka_->Committed(topic), 1);

      // The message comes again (a redelivery), now with a gateway that would take it.
      config::Config.SmsAPI.URL = gateway_.Url("/sms");
      const std::size_t before = gateway_.RequestCount();
      const std::size_t skippedBefore = logged("Skipped duplicate");
      kafka_->Produce(topic, sms("first"), 0, std::nullopt, {{"idempotency-key", key}});
      {
        IntakeThread intake(kafka_->Bootstraps(), topic, 1);
        EXPECT_EQ(intake.Join(), 1u);
      }
      EXPECT_EQ(kafka_->Committed(topic), 2);
      auto rest = tidewell::testing::Fetch(
          {.method = "POST",
           .url = server.Url("/tidewell/v1/notification"),
           .headers = {"Content-Type: application/json", "Idempotency-Key: " + key},
           .body = sms("first")});
      if (c.settled) {
        EXPECT_EQ(gateway_.RequestCount(), before) << "not delivered a second time";
        EXPECT_EQ(logged("Skipped duplicate " + topic + "[0]@1: already delivered"), 1u);
        EXPECT_EQ(rest.status, 422) << "the key is the queue's: no reply of its own to replay";
      } else {
        EXPECT_EQ(gateway_.RequestCount(), before + 1);
        EXPECT_EQ(logged("Skipped duplicate"), skippedBefore);
        EXPECT_EQ(rest.status, 422) << "delivered by the redelivery now";
      }
    }
  }
  EXPECT_EQ(takesAndResets.Requests().size(), 2u) << "once per store: never sent again";
}

TEST_F(IdempotentIntake, StoreThatCannotAnswerHoldsTheMessageBack) {
  tidewell::testing::RedisServer redis;
  auto endpoint = platform::redis::ParseUrl(redis.Url());
  ASSERT_TRUE(endpoint);
  guard(std::make_unique<idempotency::RedisStore>(*endpoint, 500ms));
  const std::string topic = "store-down";
  kafka_->CreateTopic(topic);
  kafka_->Produce(topic, sms("first"), 0, std::nullopt, {{"idempotency-key", "k1"}});
  {
    IntakeThread intake(kafka_->Bootstraps(), topic, 1);
    EXPECT_EQ(intake.Join(), 1u);
  }
  ASSERT_EQ(kafka_->Committed(topic), 1);

  redis.Stop();
  kafka_->Produce(topic, sms("second"), 0, std::nullopt, {{"idempotency-key", "k2"}});
  kafka_->Produce(topic, sms("first again"), 0, std::nullopt, {{"idempotency-key", "k1"}});
  {
    IntakeThread intake(kafka_->Bootstraps(), topic);
    ASSERT_TRUE(WaitFor([&] { return logged("Idempotency store unreachable, refusing") == 1; }));
    std::this_thread::sleep_for(500ms);  // several backoffs: still nothing goes out
    EXPECT_EQ(delivered(), std::vector<std::string>{"first"});
    EXPECT_EQ(kafka_->Committed(topic), 1);

    redis.Start();  // the intake tries again, now with an answer
    ASSERT_TRUE(WaitFor([&] { return kafka_->Committed(topic) == 3; }));
    // This server saves nothing: after its restart k1 is unknown and goes out again.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"first", "second", "first again"}));
  }
}

}  // namespace
}  // namespace tidewell::consumers
