// The token bucket per caller on a clock of the test's own: the rate forms, bursts, the
// wait a refused caller is told, callers apart from each other, and idle buckets dropped.
#include "pkg/auth/rate_limiter.hpp"

#include "config/peer_lists.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tidewell::auth {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

TEST(RateLimit, ParseRateAndDefaultBurst) {
  struct Case {
    const char* text;
    std::optional<double> perSecond;
    int burst;
  };
  const Case cases[] = {
      {"20/s", 20, 20},   {"600/m", 10, 10},  {"1/m", 1.0 / 60, 1}, {"90/m", 1.5, 2},
      {"7200/h", 2, 2},   {"1.5/s", 1.5, 2},  {"0/s", {}, 0},       {"20", {}, 0},
      {"/s", {}, 0},      {"-1/s", {}, 0},    {"20/ s", {}, 0},     {"20/sec", {}, 0},
  };
  for (const auto& c : cases) {
    auto rate = config::ParseRate(c.text);
    ASSERT_EQ(rate.has_value(), c.perSecond.has_value()) << c.text;
    if (!rate) continue;
    EXPECT_DOUBLE_EQ(*rate, *c.perSecond) << c.text;
    EXPECT_EQ(DefaultBurst(*rate), c.burst) << c.text;
  }
}

TEST(RateLimit, BurstThenRateWithRetryAfter) {
  RateLimiter limiter(2, 3);  // 2/s, 3 at once
  const Clock::time_point t0{std::chrono::hours(1)};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter.Take("alice", t0)) << i;
  auto refused = limiter.Take("alice", t0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, 1s);
  // Another caller has a bucket of its own.
  EXPECT_FALSE(limiter.Take("bob", t0));
  // Half a second gives one request back, not two.
  EXPECT_FALSE(limiter.Take("alice", t0 + 500ms));
  EXPECT_TRUE(limiter.Take("alice", t0 + 500ms));
  // After a long pause the bucket is full again, never fuller than the burst.
  const auto later = t0 + 30s;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter.Take("alice", later)) << i;
  EXPECT_TRUE(limiter.Take("alice", later));
}

TEST(RateLimit, RetryAfterCountsWholeSecondsOfASlowRate) {
  RateLimiter limiter(1.0 / 60, 1);  // 1/m
  const Clock::time_point t0{std::chrono::hours(1)};
  EXPECT_FALSE(limiter.Take("alice", t0));
  auto refused = limiter.Take("alice", t0 + 15s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, 45s);
  EXPECT_FALSE(limiter.Take("alice", t0 + 60s));
}

TEST(RateLimit, IdleBucketsAreDroppedSoMemoryStaysFlat) {
  RateLimiter limiter(10, 10);
  Clock::time_point now{std::chrono::hours(1)};
  // 100,000 distinct callers, one request each, 20 a second: at any time only the last
  // ten minutes' callers (plus a sweep interval) may be held.
  std::size_t most = 0;
  for (int i = 0; i < 100000; ++i) {
    EXPECT_FALSE(limiter.Take("caller-" + std::to_string(i), now));
    now += 50ms;
    if (i % 1000 == 0) most = std::max(most, limiter.Buckets());
  }
  const std::size_t bound = (10 + 1) * 60 * 20 + 1000;
  EXPECT_LE(most, bound);
  EXPECT_GT(most, 10u * 60 * 20 / 2);  // the ones within ten minutes are kept
  EXPECT_LE(limiter.Buckets(), bound);
}

TEST(RateLimit, ABucketIsKeptUntilItWouldBeFull) {
  // 1/m with a burst of 60 takes an hour to refill: dropping it after ten minutes would
  // hand the caller a fresh burst.
  RateLimiter limiter(1.0 / 60, 60);
  const Clock::time_point t0{std::chrono::hours(1)};
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.Take("alice", t0));
  ASSERT_TRUE(limiter.Take("alice", t0));
  const auto later = t0 + 20min;
  EXPECT_FALSE(limiter.Take("bob", later));  // sweeps alice's shard among others
  int granted = 0;
  for (int i = 0; i < 60; ++i) granted += limiter.Take("alice", later) ? 0 : 1;
  EXPECT_EQ(granted, 20);
}

}  // namespace
}  // namespace tidewell::auth
