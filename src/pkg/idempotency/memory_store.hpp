// The in-process store: the keys of this instance only, forgotten on restart. At most
// maxKeys are held; beyond that the oldest go first. A claim is held until its delivery
// ends (no lease: the deliveries die with the store). One mutex, held only to look up or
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

  bool Leased() const override { return false; }
  boost::asio::awaitable<std::expected<Claim, Error>> Begin(std::string key, std::string digest,
                                                            Duration lease) override;
  boost::asio::awaitable<Status> Keep(std::string key, std::string digest, KeptReply reply,
                                      Duration window) override;
  boost::asio::awaitable<Status> Extend(std::string key, std::string digest,
                                        Duration lease) override;
  boost::asio::awaitable<Status> Release(std::string key, std::string digest) override;

  std::size_t Size() const;

 private:
  // A key's place in the age order, with the time it lapses.
  struct Age {
    Clock::time_point expires;
    const std::string* key;  // held by entries_, whose elements never move
  };
  struct Entry {
    Claim claim;
    std::list<Age>::iterator age;
  };
  using Entries = std::unordered_map<std::string, Entry>;

  // All with mutex_ held. One hash lookup per call on the common path: lapsed keys are found
  // at the front of the age order without one.
  void dropLapsed(Clock::time_point now);
  // Gives the entry its claim and its place at the back; drops the oldest beyond the bound.
  void place(Entries::iterator it, bool fresh, Claim claim, Clock::time_point expires);

  const std::size_t maxKeys_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  Entries entries_;
  std::list<Age> oldest_;  // oldest first, by their last change
};

}  // namespace tidewell::idempotency
