/*
 * Meters callers with token buckets that are refilled lazily: no timer runs, and Take credits a
 * bucket with what it earned since its last use. The caller's hash picks a shard, whose mutex
 * covers lookup, refill, spending and the occasional sweep.
 */
#include "pkg/auth/rate_limiter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

namespace tidewell::auth {

int DefaultBurst(double perSecond) {
  double burst = std::ceil(perSecond);
  return burst < 1 ? 1 : burst > 1e9 ? 1000000000 : static_cast<int>(burst);
}

RateLimiter::RateLimiter(double perSecond, int burst)
    : perSecond_(perSecond), burst_(std::max(burst, 1)) {
  // A bucket dropped before it has refilled would hand its caller a fresh burst early.
  auto refill = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(burst_ / perSecond_));
  // At 0.1 per second a burst of 100 takes 1000 s to refill, longer than the 600 s of kIdleDrop,
  // so 1000 s wins.
  dropAfter_ = std::max<Clock::duration>(kIdleDrop, refill);
}

std::optional<std::chrono::seconds> RateLimiter::Take(std::string_view caller,
                                                      Clock::time_point now) {
  Shard& shard = shards_[std::hash<std::string_view>{}(caller) % kShards];
  std::lock_guard lock(shard.mutex);
  if (now - shard.lastSweep >= kSweepEvery) sweep(shard, now);
  auto it = shard.buckets.find(std::string(caller));
  if (it == shard.buckets.end())
    it = shard.buckets.emplace(std::string(caller), Bucket{burst_, now}).first;
  Bucket& bucket = it->second;
  // Threads may arrive with clock readings out of order; an older `now` adds nothing and leaves
  // `last` alone, so no interval is credited twice.
  if (now > bucket.last) {
    std::chrono::duration<double> elapsed = now - bucket.last;
    bucket.tokens = std::min(burst_, bucket.tokens + elapsed.count() * perSecond_);
    bucket.last = now;
  }
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return std::nullopt;
  }
  // With 0.2 tokens left at 0.5 per second, 0.8 / 0.5 = 1.6 rounds up to 2 seconds.
  double wait = std::ceil((1 - bucket.tokens) / perSecond_);
  return std::chrono::seconds(std::max<long long>(1, static_cast<long long>(wait)));
}

void RateLimiter::sweep(Shard& shard, Clock::time_point now) const {
  shard.lastSweep = now;
  std::erase_if(shard.buckets,
                [&](const auto& entry) { return now - entry.second.last >= dropAfter_; });
}

std::size_t RateLimiter::Buckets() const {
  std::size_t total = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    total += shard.buckets.size();
  }
  return total;
}

}  // namespace tidewell::auth
