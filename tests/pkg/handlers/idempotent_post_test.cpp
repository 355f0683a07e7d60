// POST /notification with Idempotency-Key over loopback HTTP, against an SMS gateway
// stand-in, with the in-process store and with a real redis-server.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <future>
#include <mutex>

#include "config/config.hpp"
#include "pkg/idempotency/guard.hpp"
#include "pkg/idempotency/memory_store.hpp"
#include "pkg/idempotency/redis_store.hpp"
#include "platform/log/log.hpp"
#include "support/delivery_support.hpp"
#include "support/gateway_stub.hpp"
#include "support/raw_peer.hpp"
#include "support/redis_server.hpp"
#include "swagger_gen/restapi/api/served_api_fixture.hpp"
#include "swagger_gen/restapi/configure_tidewell.hpp"

namespace {

using namespace tidewell;
using namespace std::chrono_literals;
namespace tt = tidewell::testing;
using idempotency::Settings;

enum class Kind { Memory, Redis };

// Each test runs with a server, a gateway and a store of its own, so a key such as order-1 does
// not carry over to the next test. mutex_ guards status_, delay_ and logs_, which the test shares
// with the gateway handler and the log sink.
class IdempotentPost : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    config::Config = config::ConfigRecord{};
    config::Config.SmsAPI.Enable = true;
    config::Config.SmsAPI.URL = gateway_.Url("/sms");
    // Reads status_ and delay_ afresh for each request, so gatewayAnswers takes effect from the
    // next one. The delay is handed over in the reply, not slept here, so a slow answer does not
    // hold the mutex.
    gateway_.SetHandler([this](const tt::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      tt::StubReply r;
      r.status = status_;
      r.delay = delay_;
      r.body = status_ == 200 ? R"({"a":"SUCCESSFUL"})" : "gateway refused";
      return r;
    });
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      logs_.emplace_back(line);
    });
    // Must come before UseGuard, which picks the store by whether redis_ is set.
    if (GetParam() == Kind::Redis) redis_ = std::make_unique<tt::RedisServer>();
    UseGuard(Settings{});
    server_ =
        std::make_unique<tt::ServedApi>(tt::ServedApi::Options{.serve = restapi::configureAPI});
  }
  void TearDown() override {
    // The order matters: the server goes first, as its requests use the guard, then the guard with
    // its store, then the Redis that store talks to. The sink is removed because it captures this
    // fixture.
    server_.reset();
    idempotency::SetServiceGuard(nullptr);
    redis_.reset();
    log::SetSinkForTesting(nullptr);
    config::Config = config::ConfigRecord{};
  }

  // Replaces the service's guard with one on a new store object. redis_ stays set after
  // redis_->Stop(), so a guard made during an outage still goes to Redis and not to the in-process
  // store.
  void UseGuard(Settings settings) {
    std::unique_ptr<idempotency::Store> store;
    if (redis_) {
      store = std::make_unique<idempotency::RedisStore>(*platform::redis::ParseUrl(redis_->Url(1)),
                                                        1000ms);
    } else {
      store = std::make_unique<idempotency::MemoryStore>(1000);
    }
    idempotency::SetServiceGuard(std::make_unique<idempotency::Guard>(std::move(store), settings));
  }
  void gatewayAnswers(unsigned status, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(mutex_);
    status_ = status;
    delay_ = delay;
  }
  static tt::HttpReply post(tt::ServedApi& server, std::optional<std::string> key,
                            const std::string& message = "Hi") {
    boost::json::object o{{"recipient", "tel:123"}, {"message", message}};
    std::vector<std::string> headers{"Content-Type: application/json"};
    // The key goes out as given, quotes and spaces included, so a test can send malformed ones.
    // Without a key the header is left out, which is not the same as sending it empty.
    if (key) headers.push_back("Idempotency-Key: " + *key);
    return tt::Fetch({.method = "POST",
                      .url = server.Url("/tidewell/v1/notification"),
                      .headers = headers,
                      .body = boost::json::serialize(o)});
  }
  tt::HttpReply post(std::optional<std::string> key, const std::string& message = "Hi") {
    return post(*server_, std::move(key), message);
  }
  // Log lines holding the text, taken (so that the next count starts afresh).
  std::size_t logged(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // The whole list is taken, matching lines and others alike, so a second call sees only what
    // was logged after the first.
    for (const auto& line : std::exchange(logs_, {})) n += line.find(text) != std::string::npos;
    return n;
  }

  tt::GatewayStub gateway_;
  std::unique_ptr<tt::RedisServer> redis_;
  std::unique_ptr<tt::ServedApi> server_;
  std::mutex mutex_;
  unsigned status_ = 200;
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> logs_;
};

// Replies about a delivery carry the code as a string and end with a newline; refusals by the key
// check, such as 409 or 422, carry it as a number.
constexpr std::string_view kSent =
    "{\"code\":\"200\",\"message\":\"Successfully sent SMS map[a:SUCCESSFUL]\"}\n";

TEST_P(IdempotentPost, RepeatAfterSuccessReplaysTheKeptReply) {
  auto first = post("order-1");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, kSent);
  EXPECT_FALSE(first.Header("Idempotent-Replayed"));
  EXPECT_EQ(logged("Successfully sent SMS"), 1u);

  for (int i = 0; i < 3; ++i) {
    // A replay must match the first reply in status, body and content type; the added header is
    // the one difference expected.
    auto again = post("order-1");
    EXPECT_EQ(again.status, first.status);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.Header("Idempotent-Replayed").value_or(""), "true");
    EXPECT_EQ(again.Header("Content-Type"), first.Header("Content-Type"));
  }
  EXPECT_EQ(gateway_.RequestCount(), 1u);
  EXPECT_EQ(logged("Replayed idempotent request"), 3u);
  EXPECT_EQ(logged("Successfully sent"), 0u);

  // The quoted form names the same key; another key is another notification.
  EXPECT_EQ(post("\"order-1\"").Header("Idempotent-Replayed").value_or(""), "true");
  // A new key makes the second delivery; the two posts without a key below make the third and
  // fourth.
  EXPECT_EQ(post("order-2").status, 200);
  EXPECT_EQ(gateway_.RequestCount(), 2u);

  // Without the header nothing changes: every POST is delivered.
  EXPECT_EQ(post(std::nullopt).body, kSent);
  EXPECT_EQ(post(std::nullopt).body, kSent);
  EXPECT_EQ(gateway_.RequestCount(), 4u);
}

TEST_P(IdempotentPost, RepeatWhileTheFirstRunsIsAConflictAndAnotherBodyIsRefused) {
  gatewayAnswers(200, 1500ms);
  auto first = std::async(std::launch::async, [this] { return post("slow"); });
  // Waits until the gateway holds the first request, by which time its key is claimed. Without
  // this the second post could arrive first and take the key itself.
  ASSERT_TRUE(gateway_.WaitForRequests(1, 10s));
  auto during = post("slow");
  EXPECT_EQ(during.status, 409);
  EXPECT_EQ(during.body.substr(0, 16), "{\"code\":409,\"mes");
  // The body is compared before the state of the key: a different body gets 422 even now, while
  // the same body gets 409.
  EXPECT_EQ(post("slow", "another text").status, 422) << "another body while in flight";
  EXPECT_EQ(first.get().status, 200);

  auto other = post("slow", "another text");
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(other.body,
            "{\"code\":422,\"message\":\"this Idempotency-Key was used for another request\"}");
  EXPECT_EQ(gateway_.RequestCount(), 1u);
}

TEST_P(IdempotentPost, FailedDeliveryKeepsNothing) {
  gatewayAnswers(400);
  auto failed = post("retry-me");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "{\"code\":\"400\",\"message\":\"gateway refused\"}\n");
  // A 400 from the gateway is a definite refusal, so the key is freed and this second post reaches
  // the gateway too. Of the four posts in this test, three reach it and the last is replayed.
  EXPECT_EQ(post("retry-me").status, 400) << "a failure is not replayed: tried again";
  EXPECT_EQ(gateway_.RequestCount(), 2u);

  gatewayAnswers(200);
  EXPECT_EQ(post("retry-me").body, kSent);
  EXPECT_EQ(post("retry-me").Header("Idempotent-Replayed").value_or(""), "true");
  EXPECT_EQ(gateway_.RequestCount(), 3u);
}

// A failure that may have reached the gateway keeps its key with its reply, so that a retry
// never sends the SMS twice; one that shows the request went nowhere frees the key.
TEST_P(IdempotentPost, FailureOfUnknownOutcomeIsKeptAndReplayed) {
  tt::RawPeer takesAndResets(tt::RawPeer::kResetAfterRequest);
  struct Case {
    const char* what;
    std::string url;
    bool kept;
  };
  // Both fail without an answer but differ in what the sender can know: before the reset the
  // gateway had read the request and may have acted on it, while a refused connection carried
  // nothing.
  const Case cases[] = {
      {"reset after reading the request", takesAndResets.Url("/sms"), true},
      {"connection refused", "http://127.0.0.1:" + std::to_string(tt::ClosedPort()) + "/sms",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = "maybe-sent-" + std::to_string(n++);
    config::Config.SmsAPI.URL = c.url;
    auto failed = post(key);
    EXPECT_EQ(failed.status, 400);
    EXPECT_TRUE(failed.body.starts_with("{\"code\":\"400\",\"message\":\"Post ")) << failed.body;
    EXPECT_EQ(logged("Failed sending SMS"), 1u);

    // The caller tries again, now with a gateway that would take it.
    config::Config.SmsAPI.URL = gateway_.Url("/sms");
    const std::size_t before = gateway_.RequestCount();
    auto again = post(key);
    if (c.kept) {
      EXPECT_EQ(again.status, failed.status);
      EXPECT_EQ(again.body, failed.body);
      EXPECT_EQ(again.Header("Content-Type"), failed.Header("Content-Type"));
      EXPECT_EQ(again.Header("Idempotent-Replayed").value_or(""), "true");
      EXPECT_EQ(gateway_.RequestCount(), before) << "not delivered a second time";
      EXPECT_EQ(logged("Replayed idempotent request"), 1u);
      // A kept failure binds the key to its body just as a success does.
      EXPECT_EQ(post(key, "another text").status, 422);
    } else {
      EXPECT_EQ(again.status, 200);
      EXPECT_EQ(again.body, kSent);
      EXPECT_FALSE(again.Header("Idempotent-Replayed"));
      // The retry claims the freed key and is delivered once; the post after it is answered from
      // the kept success, so the count stays at before + 1.
      EXPECT_EQ(gateway_.RequestCount(), before + 1);
      EXPECT_EQ(post(key).Header("Idempotent-Replayed").value_or(""), "true");
      EXPECT_EQ(gateway_.RequestCount(), before + 1);
    }
  }
  EXPECT_EQ(takesAndResets.Requests().size(), 1u) << "the first gateway got the SMS once";
}

TEST_P(IdempotentPost, UnusableKeysAreRefusedBeforeAnyDelivery) {
  // Four ways to be unusable: too long at 256 characters, a space inside, an opening quote without
  // its partner, and bytes outside ASCII.
  for (const std::string& key : {std::string(256, 'k'), std::string("two words"),
                                 std::string("\"unclosed"), std::string("caf\xc3\xa9")}) {
    auto refused = post(key);
    EXPECT_EQ(refused.status, 400) << key;
    EXPECT_TRUE(refused.body.starts_with("{\"code\":400,\"message\":\"Idempotency-Key must"))
        << refused.body;
    EXPECT_EQ(refused.Header("Content-Type").value_or(""), "application/json");
  }
  // A header sent empty is no key either.
  auto empty = tt::Fetch({.method = "POST",
                          .url = server_->Url("/tidewell/v1/notification"),
                          .headers = {"Content-Type: application/json", "Idempotency-Key;"},
                          .body = R"({"recipient":"tel:1","message":"m"})"});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(gateway_.RequestCount(), 0u);
}

TEST_P(IdempotentPost, ManyConcurrentRepeatsDeliverOnce) {
  // The 200 ms give the eight posts of a round time to overlap; with an instant answer they could
  // simply follow one another as replays.
  gatewayAnswers(200, 200ms);
  for (int round = 0; round < 5; ++round) {
    const std::string key = "burst-" + std::to_string(round);
    std::vector<std::future<tt::HttpReply>> replies;
    for (int i = 0; i < 8; ++i)
      replies.push_back(std::async(std::launch::async, [this, key] { return post(key); }));
    int ok = 0;
    for (auto& reply : replies) {
      long status = reply.get().status;
      // A post gets 200 when it delivers or is answered with the kept reply, and 409 when it meets
      // the delivery still running. The split depends on timing, so the delivering post alone is
      // certain to get 200.
      EXPECT_TRUE(status == 200 || status == 409) << status;
      ok += status == 200;
    }
    EXPECT_GE(ok, 1);
    // Each round brings one new key, so its eight posts add one delivery: 1 after the first round
    // and 5 after the last, for 40 posts.
    EXPECT_EQ(gateway_.RequestCount(), static_cast<std::size_t>(round + 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, IdempotentPost, ::testing::Values(Kind::Memory, Kind::Redis),
                         [](const auto& info) {
                           return info.param == Kind::Memory ? "InProcess" : "Redis";
                         });

// Redis stopped while the service runs: refused, or delivered without the guarantee.
class IdempotentPostRedisDown : public IdempotentPost {};

TEST_P(IdempotentPostRedisDown, RefusesOrDeliversAndComesBack) {
  ASSERT_EQ(post("k1").status, 200);
  redis_->Stop();
  auto refused = post("k2");
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(refused.body.starts_with("{\"code\":503,")) << refused.body;
  EXPECT_EQ(post("k2").status, 503);
  EXPECT_EQ(gateway_.RequestCount(), 1u);
  EXPECT_EQ(logged("Idempotency store unreachable, refusing"), 1u) << "one warning per outage";

  Settings deliver;
  deliver.onStoreError = Settings::OnStoreError::Deliver;
  // The new guard is put in place while Redis is down, so building it must succeed without a
  // connection.
  UseGuard(deliver);
  EXPECT_EQ(post("k2").status, 200);
  EXPECT_EQ(post("k2").status, 200) << "no guarantee while the store is down";
  // One delivery of k1 and two of k2, as nothing could be recorded for k2 during the outage.
  EXPECT_EQ(gateway_.RequestCount(), 3u);
  EXPECT_EQ(logged("delivering without the guarantee"), 1u);

  // Back on the same port: the service connects again and keys count again.
  redis_->Start();
  bool back = false;
  for (int i = 0; i < 50 && !back; ++i) {
    back = post("k3").Header("Idempotent-Replayed").has_value() || gateway_.RequestCount() == 4;
    if (!back) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(back);
  for (int i = 0; i < 2 * 8; ++i) EXPECT_EQ(post("k3").status, 200);
  // Three deliveries before the restart and one for k3 make 4; the sixteen repeats add none.
  EXPECT_EQ(gateway_.RequestCount(), 4u) << "k3 delivered once after the restart";
}

// Redis alone, because the test calls redis_->Stop() and redis_ is null for the in-process store.
INSTANTIATE_TEST_SUITE_P(Redis, IdempotentPostRedisDown, ::testing::Values(Kind::Redis));

}  // namespace
