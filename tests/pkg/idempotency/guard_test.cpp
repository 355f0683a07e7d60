// The guard's decisions as the metrics count them, and the settings it refuses at start.
#include "pkg/idempotency/guard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "config/config.hpp"
#include "pkg/idempotency/memory_store.hpp"
#include "pkg/idempotency/redis_store.hpp"
#include "pkg/metrics/metrics.hpp"
#include "platform/runtime/io_pool.hpp"
#include "support/redis_server.hpp"

namespace {

using namespace tidewell;
using namespace tidewell::idempotency;
using namespace std::chrono_literals;
using Verdict = Decision::Verdict;
using metrics::Source;

// Drives a guard through whole request lifecycles and checks what it decides, from the first claim
// on a key to the replay of its kept reply. Begin returns a decision, and one that says to deliver
// is handed back to Finish with the same key and digest. The tests run these coroutines on the I/O
// pool and block for each result, so the steps happen strictly in order. The first test compares
// the decisions with the process-wide metrics, the second sets real sleeps against a short lease,
// and the last feeds Configure through the global configuration.
template <class T>
T run(boost::asio::awaitable<T> work) {
  // The caller blocks until the coroutine ends, so this must not run on a pool thread, which might
  // be the one needed to finish the work. An exception from the coroutine is rethrown by get().
  return boost::asio::co_spawn(platform::NextIoContext(), std::move(work), boost::asio::use_future)
      .get();
}

// The value of one series of the exposition; -1 when it is absent.
double series(const std::string& exposition, const std::string& labels) {
  // The closing brace and space make the match cover the whole label set, in the order the
  // exposition writes it, and leave the number right after the match.
  const std::string name = "tidewell_idempotency_total{" + labels + "} ";
  auto at = exposition.find(name);
  return at == std::string::npos ? -1 : std::stod(exposition.substr(at + name.size()));
}

// The counts below are exact totals, so every Begin added here changes the table at the end. The
// absence check has to come before EnableIdempotency.
TEST(IdempotencyGuard, DecisionsAndTheirCounts) {
  metrics::Enable();
  EXPECT_EQ(metrics::Exposition().find("tidewell_idempotency_total"), std::string::npos)
      << "no idempotency series unless idempotency is on";
  metrics::EnableIdempotency();

  Guard guard(std::make_unique<MemoryStore>(10), Settings{});
  Decision first = run(guard.Begin(Source::Rest, "k", "d1"));
  EXPECT_EQ(first.verdict, Verdict::Deliver);
  // While the first delivery is open, the same digest is a conflict and another digest a mismatch.
  // The queue passes an empty digest, which is not held against the stored one, so it gets a
  // conflict too.
  EXPECT_EQ(run(guard.Begin(Source::Rest, "k", "d1")).verdict, Verdict::Conflict);
  EXPECT_EQ(run(guard.Begin(Source::Rest, "k", "d2")).verdict, Verdict::Mismatch);
  EXPECT_EQ(run(guard.Begin(Source::Kafka, "k", "")).verdict, Verdict::Conflict);
  // Finishing turns the claim into a kept reply: REST now gets a replay where it got a conflict,
  // and the queue, which has nobody to answer, gets a skip.
  run(guard.Finish(first, "k", "d1", KeptReply{200, "sent"}));
  Decision replay = run(guard.Begin(Source::Rest, "k", "d1"));
  EXPECT_EQ(replay.verdict, Verdict::Replay);
  EXPECT_EQ(replay.reply, (KeptReply{200, "sent"}));
  EXPECT_EQ(run(guard.Begin(Source::Rest, "k", "d2")).verdict, Verdict::Mismatch);
  EXPECT_EQ(run(guard.Begin(Source::Kafka, "k", "")).verdict, Verdict::Skip);

  // A key the queue delivered is another request to REST: it has no reply to replay.
  Decision queued = run(guard.Begin(Source::Kafka, "q", ""));
  run(guard.Finish(queued, "q", "", KeptReply{}));
  // The key was stored with an empty digest, which differs from "d1". This is the third REST
  // mismatch, after the two for "d2".
  EXPECT_EQ(run(guard.Begin(Source::Rest, "q", "d1")).verdict, Verdict::Mismatch);

  // A store that cannot answer (Redis on a port nothing listens on), in both modes.
  auto nowhere = platform::redis::ParseUrl("redis://127.0.0.1:1/0");
  ASSERT_TRUE(nowhere);
  Guard refusing(std::make_unique<RedisStore>(*nowhere, 500ms), Settings{});
  EXPECT_EQ(run(refusing.Begin(Source::Rest, "k", "d")).verdict, Verdict::Refuse);
  Settings delivering;
  delivering.onStoreError = Settings::OnStoreError::Deliver;
  Guard unguarded(std::make_unique<RedisStore>(*nowhere, 500ms), delivering);
  Decision anyway = run(unguarded.Begin(Source::Kafka, "k", ""));
  EXPECT_EQ(anyway.verdict, Verdict::Deliver);
  // The delivery goes ahead without a claim behind it. It counts as store_error and not as new,
  // which is why new for kafka stays at 1, from key "q".
  EXPECT_FALSE(anyway.guarded);

  const std::string text = metrics::Exposition();
  // The last row expects 0 and not -1: a series that was never incremented must still be present
  // in the exposition.
  struct Want {
    std::string labels;
    double count;
  } wants[] = {
      {R"(outcome="new",source="rest")", 1},          {R"(outcome="conflict",source="rest")", 1},
      {R"(outcome="mismatch",source="rest")", 3},     {R"(outcome="replayed",source="rest")", 1},
      {R"(outcome="store_error",source="rest")", 1},  {R"(outcome="new",source="kafka")", 1},
      {R"(outcome="conflict",source="kafka")", 1},    {R"(outcome="skipped",source="kafka")", 1},
      {R"(outcome="store_error",source="kafka")", 1}, {R"(outcome="skipped",source="rest")", 0},
  };
  for (const auto& want : wants) EXPECT_EQ(series(text, want.labels), want.count) << want.labels;
}

// A delivery that outlasts many leases keeps its key; a claim nobody renews lapses.
TEST(IdempotencyGuard, RunningDeliveryRenewsItsLease) {
  tidewell::testing::RedisServer redis;
  auto endpoint = platform::redis::ParseUrl(redis.Url());
  ASSERT_TRUE(endpoint);
  Settings shortLease;
  shortLease.lease = 300ms;
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "Redis" : "in-process");
    // Each call makes a fresh store. Two Redis stores still see the same keys through the one
    // server, whereas in-process stores share nothing.
    auto store = [&]() -> std::unique_ptr<Store> {
      if (shared) return std::make_unique<RedisStore>(*endpoint, 1000ms);
      return std::make_unique<MemoryStore>(10);
    };
    Guard guard(store(), shortLease);
    Decision held = run(guard.Begin(Source::Rest, "long", "d"));
    ASSERT_EQ(held.verdict, Verdict::Deliver);
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(250ms);  // 1.25 s in all: four leases
      // Without renewal the claim would lapse after 300 ms, and the second probe, at about 500 ms,
      // would be told to deliver.
      EXPECT_EQ(run(guard.Begin(Source::Rest, "long", "d")).verdict, Verdict::Conflict) << i;
    }
    run(guard.Finish(held, "long", "d", KeptReply{200, "sent"}));
    EXPECT_EQ(run(guard.Begin(Source::Rest, "long", "d")).verdict, Verdict::Replay);

    if (!shared) continue;  // an in-process claim has no lease to lapse
    // The same claim taken by a store alone, as by an instance that died: nobody renews it.
    auto lonely = store();
    ASSERT_EQ(run(lonely->Begin("dead", "d", 300ms))->state, Claim::State::Claimed);
    // The guard takes over the store but did not make this claim itself, so it does not renew it.
    // The conflict check must come within 300 ms of the claim; the sleep after it is twice the
    // lease.
    Guard after(std::move(lonely), shortLease);
    EXPECT_EQ(run(after.Begin(Source::Rest, "dead", "d")).verdict, Verdict::Conflict);
    std::this_thread::sleep_for(600ms);
    Decision retaken = run(after.Begin(Source::Rest, "dead", "d"));
    EXPECT_EQ(retaken.verdict, Verdict::Deliver) << "the lease lapsed";
    run(after.Finish(retaken, "dead", "d", std::nullopt));
  }
}

TEST(IdempotencyGuard, ConfigureRefusesWhatItCannotUse) {
  struct Case {
    std::string onStoreError, redis;
    std::chrono::nanoseconds window;
    std::string refusal;  // empty: accepted
    // Last and defaulted, so only the row about the CA file has to name one.
    std::string caFile = "";
  } cases[] = {
      {"refuse", "", 24h, ""},
      {"deliver", "redis://127.0.0.1:6379/0", 24h, ""},
      {"sometimes", "", 24h, "Invalid value 'sometimes' for idempotency.onStoreError"},
      {"refuse", "rediss://127.0.0.1:6380/0", 24h, ""},  // the system's roots
      {"refuse", "rediss://127.0.0.1:6380/0", 24h, "idempotency.redisCaFile", "/nowhere/ca.pem"},
      {"refuse", "redis://127.0.0.1:6379/zero", 24h, "the path is not a database number"},
      {"refuse", "", 0s, "must be longer than 0s"},
  };
  for (const auto& c : cases) {
    // Starting from defaults keeps one row's settings out of the next. No Redis server is started
    // here, so the accepted rows test the settings and not a connection.
    config::Config = {};
    config::Config.Idempotency.Enable = true;
    config::Config.Idempotency.OnStoreError = c.onStoreError;
    config::Config.Idempotency.Redis = c.redis;
    config::Config.Idempotency.Window = c.window;
    config::Config.Idempotency.RedisCaFile = c.caFile;
    Status configured = Configure();
    if (c.refusal.empty()) {
      EXPECT_TRUE(configured) << configured;
      EXPECT_NE(ServiceGuard(), nullptr);
    } else {
      // The assertion must stop the test here, since error() may not be read from a successful
      // status.
      ASSERT_FALSE(configured) << c.refusal;
      EXPECT_NE(configured.error().message.find(c.refusal), std::string::npos) << configured;
    }
  }
  // Configuring again with defaults must leave no service guard, whatever the rows above
  // installed, so later tests start with it off.
  config::Config = {};
  EXPECT_TRUE(Configure());
  EXPECT_EQ(ServiceGuard(), nullptr) << "off by default";
}

}  // namespace
