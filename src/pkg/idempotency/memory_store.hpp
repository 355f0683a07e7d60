// The in-process store: the keys of this instance only, forgotten on restart. At most
// maxKeys are held; beyond that the oldest go first. One mutex, held only to look up or
// change an entry.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "pkg/idempotency/store.hpp"

namespace tidewell::idempotency {

class MemoryStore : public Store {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MemoryStore(std::size_t maxKeys, std::function<Clock::time_point()> now = Clock::now);

  boost::asio::awaitable<std::expected<Claim, Error>> Begin(std::string key, std::string digest,
                                                            Duration lease) override;
  boost::asio::awaitable<Status> Keep(std::string key, std::string digest, KeptReply reply,
                                      Duration window) override;
  boost::asio::awaitable<Status> Release(std::string key, std::string digest) override;

  std::size_t Size() const;

 private:
  struct Entry {
    Claim claim;
    Clock::time_point expires;
    std::list<const std::string*>::iterator age;  // position in oldest_
  };

  // Both with mutex_ held.
  void erase(std::unordered_map<std::string, Entry>::iterator it);
  void place(const std::string& key, Claim claim, Clock::time_point expires);

  const std::size_t maxKeys_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  // The keys (held by entries_, whose elements never move), oldest first by their last change.
  std::list<const std::string*> oldest_;
};

}  // namespace tidewell::idempotency
