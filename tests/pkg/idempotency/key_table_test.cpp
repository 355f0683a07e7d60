// The in-process store's table and its compact forms, against a plain model of what it must
// hold; and the store split into shards under load from several threads.
#include "pkg/idempotency/key_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <random>
#include <thread>

#include "pkg/idempotency/idempotency_key.hpp"
#include "pkg/idempotency/memory_store.hpp"
#include "platform/runtime/io_pool.hpp"

namespace {

using namespace tidewell::idempotency;
using namespace std::chrono_literals;
using State = Claim::State;
using TimePoint = KeyRecord::TimePoint;

TEST(MemoryStoreTable, CompactFormsTellKeysAndDigestsApart) {
  const std::string hex = BodyDigest("{\"a\":1}");
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string longKey(200, 'k');
  // Each digest comes back exactly as it went in, in whichever form it is kept.
  for (const std::string& digest :
       {std::string(), std::string("d1"), std::string(32, 'x'), std::string(33, 'x'), hex, upper,
        std::string(64, 'g'), longKey, std::string("with\0nul", 8)}) {
    PackedDigest packed(digest);
    EXPECT_EQ(packed.Unpack(), digest);
    EXPECT_TRUE(packed == digest) << digest;
    EXPECT_FALSE(packed == digest + "0") << digest;
  }
  EXPECT_FALSE(PackedDigest(hex) == upper);

  // Keys of up to 32 bytes are kept as they are, longer ones as their SHA-256: keys that
  // differ only after the 32nd byte, or a key and the bytes of its own hash, stay apart.
  const std::string key32(32, 'a');
  const Sha256Bytes hashed = Sha256(longKey);
  const std::string hashBytes(hashed.begin(), hashed.end());
  const std::vector<std::string> keys{
      "",      "a",           key32,     key32 + "b",          key32 + "c",
      longKey, longKey + "x", hashBytes, std::string("a\0", 2)};
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = 0; j < keys.size(); ++j)
      EXPECT_EQ(KeyId(keys[i]) == KeyId(keys[j]), i == j) << i << " and " << j;
  EXPECT_EQ(KeyId(longKey).Hash(), KeyId(std::string(200, 'k')).Hash());
}

// A model of the table: keys oldest first, each with its record's expiry and status.
struct Model {
  struct Held {
    std::string key;
    TimePoint expires;
    int status;
  };
  std::vector<Held> order;
  std::size_t capacity;

  auto find(const std::string& key) {
    return std::find_if(order.begin(), order.end(), [&](const Held& h) { return h.key == key; });
  }
  void put(const std::string& key, TimePoint expires, int status) {
    if (auto it = find(key); it != order.end()) {
      order.erase(it);
    } else if (order.size() == capacity) {
      order.erase(order.begin());
    }
    order.push_back({key, expires, status});
  }
  void erase(const std::string& key) {
    if (auto it = find(key); it != order.end()) order.erase(it);
  }
  void dropLapsed(TimePoint now) {
    while (!order.empty() && order.front().expires <= now) order.erase(order.begin());
  }
};

// Random puts, erases and expiries over keys whose hashes share a few values (so they
// collide, wrap around the end of the index and move back when a key before them goes),
// with an index that starts small and doubles: after each step the table holds exactly
// what the model holds.
TEST(MemoryStoreTable, HoldsWhatAPlainModelHolds) {
  const std::uint64_t hashes[] = {0, 1, 2, 7, 15, 31, 62, 63, 127, 0xffffffff, 0x1234500000007};
  for (std::size_t capacity : {1u, 3u, 8u, 40u}) {
    for (std::size_t firstPlaces : {2u, 1024u}) {
      SCOPED_TRACE(testing::Message() << "capacity " << capacity << ", first " << firstPlaces);
      KeyTable table(capacity, firstPlaces);
      Model model{{}, capacity};
      std::mt19937 random(static_cast<unsigned>(capacity * 7 + firstPlaces));
      std::vector<std::string> keys;
      for (int i = 0; i < 60; ++i) keys.push_back("key-" + std::to_string(i));
      auto hashOf = [&](std::size_t i) { return hashes[i % std::size(hashes)]; };
      const TimePoint start{};
      for (int step = 0; step < 4000; ++step) {
        const std::size_t k = random() % keys.size();
        const TimePoint now = start + std::chrono::seconds(step);
        switch (random() % 8) {
          case 0:
          case 1:
            table.Erase(KeyId(keys[k]), hashOf(k));
            model.erase(keys[k]);
            break;
          case 2:
            table.DropLapsed(now);
            model.dropLapsed(now);
            break;
          default: {
            // Some expire soon, some never (a claim in flight), holding the lapsed behind it.
            const TimePoint expires =
                random() % 4 == 0 ? TimePoint::max() : now + std::chrono::seconds(random() % 50);
            KeyRecord record;
            record.status = step;
            record.expires = expires;
            table.Put(KeyId(keys[k]), hashOf(k), std::move(record));
            model.put(keys[k], expires, step);
          }
        }
        ASSERT_EQ(table.Size(), model.order.size()) << "step " << step;
        for (std::size_t i = 0; i < keys.size(); ++i) {
          const KeyRecord* found = table.Find(KeyId(keys[i]), hashOf(i));
          auto held = model.find(keys[i]);
          ASSERT_EQ(found != nullptr, held != model.order.end()) << keys[i] << " step " << step;
          if (found) {
            ASSERT_EQ(found->status, held->status) << keys[i] << " step " << step;
          }
        }
      }
    }
  }
}

template <class T>
T run(boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(tidewell::platform::NextIoContext(), std::move(work),
                               boost::asio::use_future)
      .get();
}

// A bound large enough to be split: the store holds exactly the bound, drops the oldest of
// each shard (so the earliest keys go and the latest stay), and keeps the replies.
TEST(MemoryStore, ShardsShareTheBoundAndDropTheirOldest) {
  constexpr std::size_t kBound = std::size_t{1} << 18;
  MemoryStore store(kBound);
  EXPECT_GT(store.Shards(), 1u);
  constexpr std::size_t kKeys = kBound + kBound / 4;
  auto fill = [&]() -> boost::asio::awaitable<bool> {
    for (std::size_t i = 0; i < kKeys; ++i) {
      const std::string key = "key-" + std::to_string(i);
      auto claim = co_await store.Begin(key, "d", 60s);
      if (!claim || claim->state != State::Claimed) co_return false;
      KeptReply reply{200, i % 2 ? "odd" : "even"};  // (GCC 12: no ?: inside a co_await)
      co_await store.Keep(key, "d", std::move(reply), 60s);
    }
    co_return true;
  };
  ASSERT_TRUE(run(fill()));
  EXPECT_EQ(store.Size(), kBound);
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{999}}) {
    auto gone = run(store.Begin("key-" + std::to_string(i), "d", 60s));
    EXPECT_EQ(gone->state, State::Claimed) << "key-" << i << " was among the oldest";
  }
  for (std::size_t i : {kKeys - 1, kKeys - 2, kKeys - kBound / 2}) {
    auto kept = run(store.Begin("key-" + std::to_string(i), "x", 60s));
    EXPECT_EQ(kept->state, State::Delivered) << "key-" << i;
    EXPECT_EQ(kept->digest, "d");
    EXPECT_EQ(kept->reply, (KeptReply{200, i % 2 ? "odd" : "even"}));
  }
}

// Threads that race for the same keys: each key is claimed exactly once.
TEST(MemoryStore, OneClaimPerKeyUnderRacingThreads) {
  for (std::size_t bound : {std::size_t{100000}, std::size_t{1} << 20}) {
    MemoryStore store(bound);
    constexpr int kThreads = 4, kKeys = 3000;
    std::vector<std::vector<int>> claimed(kThreads, std::vector<int>(kKeys));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int k = 0; k < kKeys; ++k) {
          auto claim = run(store.Begin("race-" + std::to_string(k), "d", 60s));
          claimed[t][k] = claim && claim->state == State::Claimed;
        }
      });
    for (auto& thread : threads) thread.join();
    for (int k = 0; k < kKeys; ++k) {
      int claims = 0;
      for (int t = 0; t < kThreads; ++t) claims += claimed[t][k];
      ASSERT_EQ(claims, 1) << "race-" << k << " with bound " << bound;
    }
    EXPECT_EQ(store.Size(), static_cast<std::size_t>(kKeys));
  }
}

}  // namespace
