// A token bucket per caller: each caller may make `burst` requests at once and `rate` per
// second on average. Buckets of callers gone quiet are dropped, so the memory held follows
// the callers of the last minutes, not every caller ever seen.
//
// Shared by every pool thread: the buckets are split into shards, each behind its own
// mutex, held only to update one bucket (or, about once a minute per shard, to sweep it).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tidewell::auth {

// The rate itself is read by config::ParseRate, the one form of every rate setting.

// The default burst: one second's worth of the rate, at least 1.
int DefaultBurst(double perSecond);

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Buckets untouched for this long (and full again by then) are dropped.
  static constexpr auto kIdleDrop = std::chrono::minutes(10);

  RateLimiter(double perSecond, int burst);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one request of the caller at `now`: nothing when it may go ahead, else the whole
  // seconds (at least 1) after which it may.
  std::optional<std::chrono::seconds> Take(std::string_view caller, Clock::time_point now);

  // Buckets held now, over every shard.
  std::size_t Buckets() const;

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point last;
  };
  struct Shard {
    mutable std::mutex mutex;  // guards the fields below
    std::unordered_map<std::string, Bucket> buckets;
    Clock::time_point lastSweep{};
  };
  static constexpr std::size_t kShards = 16;
  static constexpr auto kSweepEvery = std::chrono::minutes(1);

  void sweep(Shard& shard, Clock::time_point now) const;

  double perSecond_;
  double burst_;
  Clock::duration dropAfter_;  // kIdleDrop, or the time to refill a burst when longer
  std::array<Shard, kShards> shards_;
};

}  // namespace tidewell::auth
