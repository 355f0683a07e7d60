/*
 * Turns deliveries that end in any order into a commit position that never passes an unfinished
 * message.
 */
#include "pkg/consumers/partition_offsets.hpp"

namespace tidewell::consumers {

void PartitionOffsets::Read(std::int64_t offset) {
  if (pending_.emplace(offset, false).second) ++inFlight_;
}

std::optional<std::int64_t> PartitionOffsets::Ended(std::int64_t offset) {
  auto it = pending_.find(offset);
  if (it == pending_.end() || it->second) return std::nullopt;
  it->second = true;
  --inFlight_;
  std::optional<std::int64_t> commit;
  // With 5, 6 and 7 read, ending 6 returns nothing; ending 5 then returns 7.
  while (!pending_.empty() && pending_.begin()->second) {
    commit = pending_.begin()->first + 1;
    pending_.erase(pending_.begin());
  }
  return commit;
}

}  // namespace tidewell::consumers
