// The table behind the in-process store: a bounded number of fixed-size records, each under
// a compact form of its key, in the order of their last change. Its cost per call does not
// grow with the fill: the index is made once for the bound (open addressing, linear probing,
// no tombstones; only a bound beyond 2M keys doubles it as it fills), records sit in blocks
// that never move and are used again, and dropping the oldest unlinks the head of the order.
// Not thread-safe: its owner holds the lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/idempotency/store.hpp"

namespace tidewell::idempotency {

// A key in 33 bytes: one of up to 32 bytes as it is, a longer one as its SHA-256 (the first
// byte tells which). Two keys share a form only if they are the same key, or their SHA-256
// collide.
class KeyId {
 public:
  explicit KeyId(std::string_view key);
  // A hash of the form for the table's index (not a digest: equal hashes prove nothing).
  std::uint64_t Hash() const;
  friend bool operator==(const KeyId&, const KeyId&) = default;

 private:
  std::array<unsigned char, 33> form_{};
};

// A request digest as the store keeps it: the 64 hex digits of BodyDigest in 32 bytes, one of
// up to 32 bytes as it is, any other whole on the heap. Gives back exactly what it was made of.
class PackedDigest {
 public:
  PackedDigest() = default;
  explicit PackedDigest(std::string_view digest);
  std::string Unpack() const;
  bool operator==(std::string_view digest) const;

 private:
  std::array<unsigned char, 32> bytes_{};
  std::uint8_t form_ = 0;  // 0 to 32: that many bytes as they are; else kHex or kWhole
  std::unique_ptr<std::string> whole_;
};

// What the table keeps of a key.
struct KeyRecord {
  using TimePoint = std::chrono::steady_clock::time_point;
  Claim::State state = Claim::State::InFlight;
  int status = 0;                              // Delivered: the kept reply's
  std::shared_ptr<const std::string> message;  // Delivered: the kept reply's, shared alike
  PackedDigest digest;
  TimePoint expires = TimePoint::max();  // in flight: never by itself
};

class KeyTable {
 public:
  // Index places made up front (8 bytes each): enough for 2M keys. A larger bound doubles
  // the index as the fill passes half of it.
  static constexpr std::size_t kMostPlacesAtFirst = std::size_t{1} << 22;

  // At most `capacity` keys (at least 1); the index for all of them is made now, up to
  // `mostPlacesAtFirst` places.
  explicit KeyTable(std::size_t capacity, std::size_t mostPlacesAtFirst = kMostPlacesAtFirst);
  ~KeyTable();
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;

  // `hash` is key.Hash(): the caller works it out once, outside its lock.
  KeyRecord* Find(const KeyId& key, std::uint64_t hash);
  // Gives the key this record and makes it the newest; a new key, when the table is full,
  // first drops the oldest.
  void Put(const KeyId& key, std::uint64_t hash, KeyRecord record);
  void Erase(const KeyId& key, std::uint64_t hash);
  // Drops the oldest keys while they have lapsed; stops at the first one that has not (a
  // claim in flight, older than keys that lapsed behind it, holds them until it changes).
  void DropLapsed(KeyRecord::TimePoint now);
  std::size_t Size() const { return size_; }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // A place in the index: the low half of the key's hash (its home place is that modulo the
  // index size, and it tells most keys apart without reading the record) and the record's
  // number plus one (0: empty).
  struct Place {
    std::uint32_t hash = 0;
    std::uint32_t record = 0;
  };
  struct Node;
  using Index = std::unique_ptr<Place[], void (*)(void*)>;

  static Index makeIndex(std::size_t places);
  void grow();
  Node& node(std::uint32_t record);
  // The index place that holds the key, or the empty place where it would go.
  std::size_t placeOf(const KeyId& key, std::uint32_t low);
  void erase(const KeyId& key, std::uint32_t low);
  // Empties an index place and moves the keys after it that belong before it (so that
  // every key stays reachable from its home place without tombstones).
  void vacate(std::size_t place);
  std::size_t homeOf(std::uint32_t hash) const { return hash & mask_; }
  void unlink(std::uint32_t record);
  void linkNewest(std::uint32_t record);
  // Frees the oldest record and its place.
  void dropOldest();

  const std::size_t capacity_;
  std::size_t mask_;
  Index index_;
  std::vector<std::unique_ptr<Node[]>> blocks_;  // made as the fill needs them
  std::uint32_t made_ = 0;                       // records ever made
  std::uint32_t free_ = kNone;                   // records to use again, through `newer`
  std::uint32_t oldest_ = kNone;
  std::uint32_t newest_ = kNone;
  std::size_t size_ = 0;
};

}  // namespace tidewell::idempotency
