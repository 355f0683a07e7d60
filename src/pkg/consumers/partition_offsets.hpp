// The offsets of one partition that may be committed while its deliveries end in any order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace tidewell::consumers {

class PartitionOffsets {
 public:
  // A message of the partition was read and its delivery started.
  void Read(std::int64_t offset);

  // The message's delivery ended. Returns the offset to commit when it moved on: the one
  // after the highest message such that it and every earlier message read have ended.
  std::optional<std::int64_t> Ended(std::int64_t offset);

  // Messages read whose delivery has not ended yet.
  std::size_t InFlight() const { return inFlight_; }

 private:
  std::map<std::int64_t, bool> pending_;  // offset -> delivery ended, from the oldest read
  std::size_t inFlight_ = 0;
};

}  // namespace tidewell::consumers
