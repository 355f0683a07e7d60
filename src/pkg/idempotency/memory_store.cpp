#include "pkg/idempotency/memory_store.hpp"

namespace tidewell::idempotency {

// Buckets made up front (8 bytes each): a table that grows rehashes every key it holds,
// a burst of new keys at a time the requests can least afford it.
constexpr std::size_t kReservedKeys = std::size_t{1} << 20;

MemoryStore::MemoryStore(std::size_t maxKeys, std::function<Clock::time_point()> now)
    : maxKeys_(std::max<std::size_t>(maxKeys, 1)), now_(std::move(now)) {
  entries_.reserve(std::min(maxKeys_, kReservedKeys));
}

void MemoryStore::dropLapsed(Clock::time_point now) {
  // Keys that lapsed are oldest unless a claim in flight is older; those wait their turn.
  while (!oldest_.empty() && oldest_.front().expires <= now) {
    entries_.erase(entries_.find(*oldest_.front().key));
    oldest_.pop_front();
  }
}

void MemoryStore::place(Entries::iterator it, bool fresh, Claim claim,
                        Clock::time_point expires) {
  if (!fresh) {
    oldest_.erase(it->second.age);
  } else if (entries_.size() > maxKeys_) {
    entries_.erase(entries_.find(*oldest_.front().key));  // never `it`: not in the order yet
    oldest_.pop_front();
  }
  it->second.claim = std::move(claim);
  it->second.age = oldest_.insert(oldest_.end(), Age{expires, &it->first});
}

boost::asio::awaitable<std::expected<Claim, Error>> MemoryStore::Begin(std::string key,
                                                                       std::string digest,
                                                                       Duration) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  dropLapsed(now);
  auto [it, fresh] = entries_.try_emplace(std::move(key));
  if (!fresh && it->second.age->expires > now) co_return it->second.claim;
  place(it, fresh, Claim{Claim::State::InFlight, std::move(digest), {}},
        Clock::time_point::max());
  co_return Claim{};
}

boost::asio::awaitable<Status> MemoryStore::Keep(std::string key, std::string digest,
                                                 KeptReply reply, Duration window) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  auto [it, fresh] = entries_.try_emplace(std::move(key));
  place(it, fresh, Claim{Claim::State::Delivered, std::move(digest), std::move(reply)},
        now + std::chrono::duration_cast<Clock::duration>(window));
  co_return Status{};
}

boost::asio::awaitable<Status> MemoryStore::Extend(std::string, std::string, Duration) {
  co_return Status{};  // claims here have no lease
}

boost::asio::awaitable<Status> MemoryStore::Release(std::string key, std::string digest) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.claim.state == Claim::State::InFlight &&
      it->second.claim.digest == digest) {
    oldest_.erase(it->second.age);
    entries_.erase(it);
  }
  co_return Status{};
}

std::size_t MemoryStore::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tidewell::idempotency
