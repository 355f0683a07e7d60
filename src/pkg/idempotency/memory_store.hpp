// The in-process store: the keys of this instance only, forgotten on restart. At most
// maxKeys are held; beyond that the oldest go first. A claim is held until its delivery
// ends (no lease: the deliveries die with the store). A large bound is split into shards by
// the key's hash, each with its own lock and its own share of the bound (it then drops the
// oldest key of its shard); a lock is held only to look up or change an entry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "pkg/idempotency/store.hpp"

namespace tidewell::idempotency {

class MemoryStore : public Store {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MemoryStore(std::size_t maxKeys, std::function<Clock::time_point()> now = Clock::now);
  ~MemoryStore() override;

  bool Leased() const override { return false; }
  boost::asio::awaitable<std::expected<Claim, Error>> Begin(std::string key, std::string digest,
                                                            Duration lease) override;
  boost::asio::awaitable<Status> Keep(std::string key, std::string digest, KeptReply reply,
                                      Duration window) override;
  boost::asio::awaitable<Status> Extend(std::string key, std::string digest,
                                        Duration lease) override;
  boost::asio::awaitable<Status> Release(std::string key, std::string digest) override;

  std::size_t Size() const;
  std::size_t Shards() const { return shards_.size(); }

 private:
  struct Shard;
  Shard& shardOf(std::uint64_t hash) const;

  const std::function<Clock::time_point()> now_;
  std::vector<std::unique_ptr<Shard>> shards_;
  unsigned shardBits_ = 0;  // the top bits of a key's hash that name its shard
};

}  // namespace tidewell::idempotency
