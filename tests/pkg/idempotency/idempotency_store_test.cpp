// The key rules and the two stores: the in-process one and Redis (a real redis-server on
// loopback), which must answer alike.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "pkg/idempotency/idempotency_key.hpp"
#include "pkg/idempotency/memory_store.hpp"
#include "pkg/idempotency/redis_store.hpp"
#include "platform/runtime/io_pool.hpp"
#include "support/redis_server.hpp"
#include "support/test_certs.hpp"

namespace {

using namespace tidewell;
using namespace tidewell::idempotency;
using namespace std::chrono_literals;
using State = Claim::State;

// Runs a store call to its end on the pool, as the service does.
template <class T>
T run(boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(platform::NextIoContext(), std::move(work), boost::asio::use_future)
      .get();
}

TEST(IdempotencyKey, AcceptsVisibleAsciiBareOrQuoted) {
  const std::string longest(255, 'k');
  struct Case {
    std::string value;
    std::optional<std::string> key;  // nothing: refused
  } cases[] = {
      {"abc-123", "abc-123"},
      {"\"abc-123\"", "abc-123"},  // the quoted form names the same key
      {"a", "a"},
      {longest, longest},
      {"\"" + longest + "\"", longest},
      {"!#$%&'()*+,-./:;<=>?@[]^_`{|}~", "!#$%&'()*+,-./:;<=>?@[]^_`{|}~"},
      {"", std::nullopt},
      {"\"\"", std::nullopt},
      {longest + "k", std::nullopt},
      {"two words", std::nullopt},
      {"tab\there", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {"\"open", std::nullopt},
      {"\"in\"side\"", std::nullopt},
      {"\"back\\slash\"", std::nullopt},
      {std::string("nul\0byte", 8), std::nullopt},
  };
  for (const auto& c : cases) {
    auto key = ParseKey(c.value);
    if (c.key) {
      ASSERT_TRUE(key) << c.value << ": " << key.error();
      EXPECT_EQ(*key, *c.key);
    } else {
      EXPECT_FALSE(key) << c.value << " was taken as " << key.value_or("");
    }
  }
}

TEST(IdempotencyKey, DigestTellsBodiesApart) {
  // The published SHA-256 test vector for "abc".
  EXPECT_EQ(BodyDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(BodyDigest("{\"a\":1}"), BodyDigest("{\"a\":2}"));
  EXPECT_EQ(BodyDigest(""), BodyDigest(std::string()));
}

enum class Kind { Memory, Redis, RedisTls };

// The test PKI's server certificate for 127.0.0.1, or another one of the same CA.
tidewell::testing::RedisTls serverTls(bool namesTheAddress = true) {
  const auto& certs = tidewell::testing::Certs();
  if (namesTheAddress) return {certs.serverPem, certs.serverKey};
  return {certs.cnOnlyPem, certs.cnOnlyKey};  // names localhost in its CN alone
}

class StoreSemantics : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::Memory) {
      store_ = std::make_unique<MemoryStore>(100);
    } else {
      const bool tls = GetParam() == Kind::RedisTls;
      redis_ = std::make_unique<tidewell::testing::RedisServer>(tls ? std::optional(serverTls())
                                                                    : std::nullopt);
      auto endpoint = platform::redis::ParseUrl(redis_->Url(3));
      ASSERT_TRUE(endpoint) << endpoint.error();
      ASSERT_EQ(endpoint->tls, tls);
      std::shared_ptr<boost::asio::ssl::context> trust;
      if (tls) {
        auto made = platform::redis::MakeTlsContext(tidewell::testing::Certs().caPem);
        ASSERT_TRUE(made) << made.error();
        trust = *made;
      }
      store_ = std::make_unique<RedisStore>(*endpoint, 2000ms, trust);
    }
  }
  void TearDown() override {
    store_.reset();
    redis_.reset();
  }
  Claim begin(const std::string& key, const std::string& digest, Store::Duration lease = 60s) {
    auto claim = run(store_->Begin(key, digest, lease));
    EXPECT_TRUE(claim) << claim.error();
    return claim.value_or(Claim{State::InFlight, "<error>", {}});
  }

  std::unique_ptr<tidewell::testing::RedisServer> redis_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreSemantics, ClaimKeepReleaseAndWindow) {
  EXPECT_EQ(begin("k1", "d1").state, State::Claimed);
  Claim held = begin("k1", "d2");
  EXPECT_EQ(held.state, State::InFlight);
  EXPECT_EQ(held.digest, "d1");

  // Only the claim that holds the key frees it.
  ASSERT_TRUE(run(store_->Release("k1", "d2")));
  EXPECT_EQ(begin("k1", "d1").state, State::InFlight);
  ASSERT_TRUE(run(store_->Release("k1", "d1")));
  EXPECT_EQ(begin("k1", "d3").state, State::Claimed);

  const KeptReply reply{200, "Successfully sent SMS map[a:b c]"};
  ASSERT_TRUE(run(store_->Keep("k1", "d3", reply, 400ms)));
  Claim delivered = begin("k1", "d3");
  EXPECT_EQ(delivered.state, State::Delivered);
  EXPECT_EQ(delivered.digest, "d3");
  EXPECT_EQ(delivered.reply, reply);
  // A delivered key is not freed by a release.
  ASSERT_TRUE(run(store_->Release("k1", "d3")));
  EXPECT_EQ(begin("k1", "d3").state, State::Delivered);

  // The queue intake's keys carry no digest.
  EXPECT_EQ(begin("k2", "").state, State::Claimed);
  ASSERT_TRUE(run(store_->Keep("k2", "", KeptReply{}, 60s)));
  Claim queued = begin("k2", "x");
  EXPECT_EQ(queued.state, State::Delivered);
  EXPECT_EQ(queued.digest, "");

  // A failure that may have reached the peer is kept with its reply, as a success is.
  const KeptReply failure{400, R"(Post "http://127.0.0.1:9/sms": Recv failure: reset by peer)"};
  EXPECT_EQ(begin("k3", "d5").state, State::Claimed);
  ASSERT_TRUE(run(store_->Keep("k3", "d5", failure, 60s)));
  Claim failed = begin("k3", "d5");
  EXPECT_EQ(failed.state, State::Delivered);
  EXPECT_EQ(failed.reply, failure);

  // The short window lapses; the other key stays.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(begin("k1", "d4").state, State::Claimed);
  EXPECT_EQ(begin("k2", "").state, State::Delivered);
}

// Redis: the claim of an instance that died lapses after its lease. In-process: a claim
// lives as long as its delivery (the store dies with it).
TEST_P(StoreSemantics, LeaseOfAnAbandonedClaim) {
  EXPECT_EQ(store_->Leased(), GetParam() != Kind::Memory);
  EXPECT_EQ(begin("k", "d", 300ms).state, State::Claimed);
  EXPECT_EQ(begin("k", "d").state, State::InFlight);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(begin("k", "d").state, store_->Leased() ? State::Claimed : State::InFlight);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreSemantics,
                         ::testing::Values(Kind::Memory, Kind::Redis, Kind::RedisTls),
                         [](const auto& info) {
                           return info.param == Kind::Memory  ? "InProcess"
                                  : info.param == Kind::Redis ? "Redis"
                                                              : "RedisTls";
                         });

TEST(MemoryStore, BoundDropsTheOldestFirst) {
  MemoryStore store(3);
  for (std::string key : {"a", "b", "c"}) {
    ASSERT_EQ(run(store.Begin(key, "d", 60s))->state, State::Claimed);
    ASSERT_TRUE(run(store.Keep(key, "d", KeptReply{200, key}, 60s)));
  }
  // "a" is touched last by its delivery being kept again, so "b" is the oldest now.
  ASSERT_TRUE(run(store.Keep("a", "d", KeptReply{200, "a"}, 60s)));
  EXPECT_EQ(run(store.Begin("d", "d", 60s))->state, State::Claimed);
  EXPECT_EQ(store.Size(), 3u);
  EXPECT_EQ(run(store.Begin("b", "d", 60s))->state, State::Claimed) << "b was dropped";
  EXPECT_EQ(store.Size(), 3u);
  EXPECT_EQ(run(store.Begin("a", "d", 60s))->state, State::Delivered);
  EXPECT_EQ(run(store.Begin("d", "d", 60s))->state, State::InFlight);
  EXPECT_EQ(run(store.Begin("c", "d", 60s))->state, State::Claimed) << "c went for b";
}

// A store on a server that speaks TLS, or not, trusting the test CA.
std::unique_ptr<RedisStore> storeOn(const tidewell::testing::RedisServer& redis,
                                    std::chrono::milliseconds timeLimit) {
  auto endpoint = platform::redis::ParseUrl(redis.Url());
  if (!endpoint) throw std::runtime_error(endpoint.error().message);
  std::shared_ptr<boost::asio::ssl::context> trust;
  if (endpoint->tls) trust = *platform::redis::MakeTlsContext(tidewell::testing::Certs().caPem);
  return std::make_unique<RedisStore>(*endpoint, timeLimit, trust);
}

// Every pool thread's connection answers again; a lost one may fail once before it does.
bool everyConnectionAnswers(RedisStore& store) {
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) {
    answered = true;
    for (unsigned t = 0; t < 2 * platform::IoThreadCount(); ++t)
      answered = run(store.Begin("after" + std::to_string(t), "d", 60s)).has_value() && answered;
    if (!answered) std::this_thread::sleep_for(100ms);
  }
  return answered;
}

// The store outlives outages of its server, over plain TCP and TLS: a restart (which keeps
// nothing), and a pause (connections are still accepted, nothing answers: each command, and
// each new connection's handshake, fails after the time limit, and the connection is given
// up). Once the server answers again, every pool thread's connection comes back.
TEST(RedisStore, ReconnectsAfterTheServerRestartsOrStalls) {
  for (bool tls : {false, true}) {
    for (bool pause : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "rediss://" : "redis://") +
                   (pause ? ", paused" : ", restarted"));
      tidewell::testing::RedisServer redis(tls ? std::optional(serverTls()) : std::nullopt);
      auto store = storeOn(redis, 500ms);
      ASSERT_TRUE(run(store->Begin("before", "d", 60s)));

      pause ? redis.Pause() : redis.Stop();
      auto down = run(store->Begin("during", "d", 60s));
      ASSERT_FALSE(down);
      if (pause) {
        EXPECT_NE(down.error().message.find("in time"), std::string::npos) << down.error();
        std::vector<std::future<std::expected<Claim, Error>>> waits;
        for (unsigned t = 0; t < 2 * platform::IoThreadCount(); ++t)
          waits.push_back(boost::asio::co_spawn(
              platform::NextIoContext(), store->Begin("during" + std::to_string(t), "d", 60s),
              boost::asio::use_future));
        for (auto& wait : waits) EXPECT_FALSE(wait.get());
      }

      pause ? redis.Resume() : redis.Start();
      EXPECT_TRUE(everyConnectionAnswers(*store));
      // A restart kept nothing (the server saves nothing): the first key is free again.
      EXPECT_EQ(run(store->Begin("before", "d", 60s))->state,
                pause ? State::InFlight : State::Claimed);
    }
  }
}

// rediss:// answers only a server whose certificate the trust verifies and that names the
// URL's host; the others are refused within the time limit, and nothing is claimed.
TEST(RedisStore, TlsVerifiesTheServer) {
  const auto& certs = tidewell::testing::Certs();
  struct Case {
    const char* what;
    bool namesTheAddress;
    std::string caFile;  // empty: the system's roots
    bool answers;
  } cases[] = {
      {"our CA, our address", true, certs.caPem, true},
      {"another CA", true, certs.otherCaPem, false},
      {"the system's roots", true, "", false},
      {"a certificate that does not name the address", false, certs.caPem, false},
  };
  for (const auto& c : cases) {
    tidewell::testing::RedisServer redis(serverTls(c.namesTheAddress));
    auto endpoint = platform::redis::ParseUrl(redis.Url());
    ASSERT_TRUE(endpoint);
    auto trust = platform::redis::MakeTlsContext(c.caFile);
    ASSERT_TRUE(trust) << trust.error();
    RedisStore store(*endpoint, 1000ms, *trust);
    auto claim = run(store.Begin("k", "d", 60s));
    EXPECT_EQ(claim.has_value(), c.answers) << c.what;
    if (!claim) {
      EXPECT_NE(claim.error().message.find("TLS"), std::string::npos) << claim.error();
    }
  }
  EXPECT_FALSE(platform::redis::MakeTlsContext("/nowhere/ca.pem"));
}

// A plain client that meets a TLS port, and the reverse, fail within the time limit.
TEST(RedisStore, PlainAndTlsDoNotMix) {
  tidewell::testing::RedisServer tlsServer(serverTls());
  tidewell::testing::RedisServer plainServer;
  auto plain = platform::redis::ParseUrl(tlsServer.Url());
  ASSERT_TRUE(plain);
  plain->tls = false;
  RedisStore plainStore(*plain, 1000ms);
  EXPECT_FALSE(run(plainStore.Begin("k", "d", 60s)));

  auto tls = platform::redis::ParseUrl(plainServer.Url());
  ASSERT_TRUE(tls);
  tls->tls = true;
  auto trust = platform::redis::MakeTlsContext(tidewell::testing::Certs().caPem);
  ASSERT_TRUE(trust);
  RedisStore tlsStore(*tls, 1000ms, *trust);
  EXPECT_FALSE(run(tlsStore.Begin("k", "d", 60s)));
}

TEST(RedisUrl, ReadsHostPortDatabaseAndPassword) {
  auto full = platform::redis::ParseUrl("redis://:s3cret@cache.internal:6390/4");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->host, "cache.internal");
  EXPECT_EQ(full->port, 6390);
  EXPECT_EQ(full->database, 4);
  EXPECT_EQ(full->password, "s3cret");
  auto plain = platform::redis::ParseUrl("redis://[::1]");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->host, "::1");
  EXPECT_EQ(plain->port, 6379);
  EXPECT_EQ(plain->database, 0);
  EXPECT_FALSE(plain->tls);
  auto tls = platform::redis::ParseUrl("rediss://redis.internal:6380/1");
  ASSERT_TRUE(tls) << tls.error();
  EXPECT_TRUE(tls->tls);
  EXPECT_EQ(tls->port, 6380);
  for (const char* refused :
       {"http://h:1/0", "redis:///0", "redis://h:1/x", "redis://h:99999/0", "not a url"})
    EXPECT_FALSE(platform::redis::ParseUrl(refused)) << refused;
}

}  // namespace
