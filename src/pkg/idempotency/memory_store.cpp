#include "pkg/idempotency/memory_store.hpp"

namespace tidewell::idempotency {

MemoryStore::MemoryStore(std::size_t maxKeys, std::function<Clock::time_point()> now)
    : maxKeys_(std::max<std::size_t>(maxKeys, 1)), now_(std::move(now)) {}

void MemoryStore::erase(std::unordered_map<std::string, Entry>::iterator it) {
  oldest_.erase(it->second.age);
  entries_.erase(it);
}

void MemoryStore::place(const std::string& key, Claim claim, Clock::time_point expires) {
  auto it = entries_.find(key);
  if (it != entries_.end()) erase(it);
  while (entries_.size() >= maxKeys_) erase(entries_.find(*oldest_.front()));
  auto placed = entries_.emplace(key, Entry{std::move(claim), expires, {}}).first;
  placed->second.age = oldest_.insert(oldest_.end(), &placed->first);
}

boost::asio::awaitable<std::expected<Claim, Error>> MemoryStore::Begin(std::string key,
                                                                       std::string digest,
                                                                       Duration lease) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  // Keys that lapsed go first; they are oldest unless a lease outlives a later window.
  while (!oldest_.empty()) {
    auto front = entries_.find(*oldest_.front());
    if (front->second.expires > now) break;
    erase(front);
  }
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.expires > now) co_return it->second.claim;
  place(key, Claim{Claim::State::InFlight, std::move(digest), {}},
        now + std::chrono::duration_cast<Clock::duration>(lease));
  co_return Claim{};
}

boost::asio::awaitable<Status> MemoryStore::Keep(std::string key, std::string digest,
                                                 KeptReply reply, Duration window) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  place(key, Claim{Claim::State::Delivered, std::move(digest), std::move(reply)},
        now + std::chrono::duration_cast<Clock::duration>(window));
  co_return Status{};
}

boost::asio::awaitable<Status> MemoryStore::Release(std::string key, std::string digest) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.claim.state == Claim::State::InFlight &&
      it->second.claim.digest == digest)
    erase(it);
  co_return Status{};
}

std::size_t MemoryStore::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tidewell::idempotency
