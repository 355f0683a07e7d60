#include "pkg/idempotency/memory_store.hpp"

#include <mutex>

#include "pkg/idempotency/key_table.hpp"

namespace tidewell::idempotency {

namespace {

// A bound is split only when each shard still holds this many keys: a small store keeps one
// exact age order. Up to 16 shards: two threads then rarely meet at one lock.
constexpr std::size_t kLeastKeysPerShard = std::size_t{1} << 16;
constexpr unsigned kMostShardBits = 4;

Claim claimOf(const KeyRecord& record) {
  Claim claim{record.state, record.digest.Unpack(), {}};
  if (record.state == Claim::State::Delivered)
    claim.reply = KeptReply{record.status, record.message ? *record.message : std::string()};
  return claim;
}

}  // namespace

struct alignas(64) MemoryStore::Shard {
  explicit Shard(std::size_t maxKeys) : table(maxKeys) {}
  std::mutex mutex;
  KeyTable table;
  // The last kept reply's text: most replies say the same, and then share it.
  std::shared_ptr<const std::string> lastMessage;
};

MemoryStore::MemoryStore(std::size_t maxKeys, std::function<Clock::time_point()> now)
    : now_(std::move(now)) {
  maxKeys = std::max<std::size_t>(maxKeys, 1);
  while (shardBits_ < kMostShardBits && (maxKeys >> (shardBits_ + 1)) >= kLeastKeysPerShard)
    ++shardBits_;
  const std::size_t shards = std::size_t{1} << shardBits_;
  for (std::size_t i = 0; i < shards; ++i)
    shards_.push_back(std::make_unique<Shard>(maxKeys / shards + (i < maxKeys % shards)));
}

MemoryStore::~MemoryStore() = default;

MemoryStore::Shard& MemoryStore::shardOf(std::uint64_t hash) const {
  return *shards_[shardBits_ == 0 ? 0 : hash >> (64 - shardBits_)];
}

boost::asio::awaitable<std::expected<Claim, Error>> MemoryStore::Begin(std::string key,
                                                                       std::string digest,
                                                                       Duration) {
  const KeyId id(key);
  const std::uint64_t hash = id.Hash();
  KeyRecord claim{Claim::State::InFlight, 0, nullptr, PackedDigest(digest),
                  Clock::time_point::max()};
  const Clock::time_point now = now_();
  Shard& shard = shardOf(hash);
  std::lock_guard lock(shard.mutex);
  shard.table.DropLapsed(now);
  // A key that lapsed behind an older claim in flight is still there: it counts as free.
  if (const KeyRecord* held = shard.table.Find(id, hash); held && held->expires > now)
    co_return claimOf(*held);
  shard.table.Put(id, hash, std::move(claim));
  co_return Claim{};
}

boost::asio::awaitable<Status> MemoryStore::Keep(std::string key, std::string digest,
                                                 KeptReply reply, Duration window) {
  const KeyId id(key);
  const std::uint64_t hash = id.Hash();
  KeyRecord kept{Claim::State::Delivered, reply.status, nullptr, PackedDigest(digest),
                 now_() + std::chrono::duration_cast<Clock::duration>(window)};
  Shard& shard = shardOf(hash);
  std::lock_guard lock(shard.mutex);
  if (!shard.lastMessage || *shard.lastMessage != reply.message)
    shard.lastMessage = std::make_shared<const std::string>(std::move(reply.message));
  kept.message = shard.lastMessage;
  shard.table.Put(id, hash, std::move(kept));
  co_return Status{};
}

boost::asio::awaitable<Status> MemoryStore::Extend(std::string, std::string, Duration) {
  co_return Status{};  // claims here have no lease
}

boost::asio::awaitable<Status> MemoryStore::Release(std::string key, std::string digest) {
  const KeyId id(key);
  const std::uint64_t hash = id.Hash();
  Shard& shard = shardOf(hash);
  std::lock_guard lock(shard.mutex);
  if (const KeyRecord* held = shard.table.Find(id, hash);
      held && held->state == Claim::State::InFlight && held->digest == digest)
    shard.table.Erase(id, hash);
  co_return Status{};
}

std::size_t MemoryStore::Size() const {
  std::size_t size = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mutex);
    size += shard->table.Size();
  }
  return size;
}

}  // namespace tidewell::idempotency
