/*
 * Finds records through an index of hash places, each of which names a node by number, while a
 * doubly linked list through the nodes keeps them in order of last change. Lookups, insertions and
 * erasures share one probe that ends at the key's place or at the empty one where it would go. A
 * changed record moves to the newest end of the list, so a full table and lapsed keys are dealt
 * with from the oldest end. Erased nodes go to a free list, which is used up before a new node is
 * made.
 */
#include "pkg/idempotency/key_table.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

#include "pkg/idempotency/idempotency_key.hpp"

namespace tidewell::idempotency {

namespace {

constexpr std::size_t kShortest = 32;       // longest key or digest kept as it is
constexpr unsigned char kHashedKey = 0xff;  // KeyId: the SHA-256 of a longer key
constexpr std::uint8_t kHex = 0xfe;         // PackedDigest: 64 hex digits as 32 bytes
constexpr std::uint8_t kWhole = 0xff;       // PackedDigest: any other, on the heap
constexpr std::uint32_t kBlock = 4096;      // records made at a time

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: Unpack writes lower case, and must give back the same
}

}  // namespace

// The first byte is the length, 0 to 32, or kHashedKey, which no length can equal, so a short key
// never matches a hashed one. Bytes after a short key stay zero, which lets comparison and Hash
// take all 33: "ab" is 2, 'a', 'b' and thirty zeros.
KeyId::KeyId(std::string_view key) {
  if (key.size() <= kShortest) {
    form_[0] = static_cast<unsigned char>(key.size());
    std::copy(key.begin(), key.end(), form_.begin() + 1);
  } else {
    form_[0] = kHashedKey;
    Sha256Bytes hash = Sha256(key);
    std::memcpy(form_.data() + 1, hash.data(), hash.size());
  }
}

std::uint64_t KeyId::Hash() const {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(form_.data()), form_.size()));
}

PackedDigest::PackedDigest(std::string_view digest) {
  if (digest.size() <= kShortest) {
    form_ = static_cast<std::uint8_t>(digest.size());
    std::copy(digest.begin(), digest.end(), bytes_.begin());
    return;
  }
  // The digits "a3" become 10 << 4 | 3 = 163. The first character that is not a lower-case hex
  // digit ends the loop, and the digest is then kept whole.
  if (digest.size() == 2 * bytes_.size()) {
    bool hex = true;
    for (std::size_t i = 0; i < bytes_.size() && hex; ++i) {
      int high = hexValue(digest[2 * i]), low = hexValue(digest[2 * i + 1]);
      hex = high >= 0 && low >= 0;
      bytes_[i] = static_cast<unsigned char>(high << 4 | low);
    }
    if (hex) {
      form_ = kHex;
      return;
    }
  }
  form_ = kWhole;
  // The hex attempt may have filled some bytes before it gave up.
  bytes_ = {};
  whole_ = std::make_unique<std::string>(digest);
}

std::string PackedDigest::Unpack() const {
  if (form_ == kHex) return Hex(bytes_);
  if (form_ == kWhole) return *whole_;
  return std::string(reinterpret_cast<const char*>(bytes_.data()), form_);
}

bool PackedDigest::operator==(std::string_view digest) const { return Unpack() == digest; }

struct KeyTable::Node {
  KeyId key{std::string_view()};
  std::uint32_t hash = 0;  // the low half of the key's hash, as its place in the index has it
  std::uint32_t older = kNone;
  std::uint32_t newer = kNone;
  KeyRecord record;
};

// The clamp keeps every record number below kNone and lets number + 1 fit a Place. A capacity of
// 1000 gives bit_ceil(2000) = 2048 places and a mask of 2047. The members depend on each other in
// this order: capacity_, mask_, index_.
KeyTable::KeyTable(std::size_t capacity, std::size_t mostPlacesAtFirst)
    : capacity_(std::clamp<std::size_t>(capacity, 1, kNone - 1)),
      mask_(std::min(std::bit_ceil(2 * capacity_),
                     std::bit_ceil(std::max<std::size_t>(mostPlacesAtFirst, 2))) -
            1),
      index_(makeIndex(mask_ + 1)) {}

KeyTable::~KeyTable() = default;

// Record 5000 is slot 904 of block 1.
KeyTable::Node& KeyTable::node(std::uint32_t record) {
  return blocks_[record / kBlock][record % kBlock];
}

KeyTable::Index KeyTable::makeIndex(std::size_t places) {
  // calloc: empty places whose pages the system hands out as they are first used
  Index index(static_cast<Place*>(std::calloc(places, sizeof(Place))), std::free);
  if (!index) throw std::bad_alloc();
  return index;
}

void KeyTable::grow() {
  const std::size_t places = mask_ + 1;
  // The larger index is allocated before the old one is given up, so a bad_alloc leaves the table
  // as it was.
  Index old = std::exchange(index_, makeIndex(2 * places));
  mask_ = 2 * places - 1;
  for (std::size_t i = 0; i < places; ++i) {
    if (old[i].record == 0) continue;
    // The stored half of the hash is enough to place a key again; no node is read, and record
    // numbers stay the same.
    std::size_t place = homeOf(old[i].hash);
    while (index_[place].record != 0) place = (place + 1) & mask_;
    index_[place] = old[i];
  }
}

// The probe ends because Put keeps at least half the places empty. The hash is compared first, so
// a node is read only when the low halves agree.
std::size_t KeyTable::placeOf(const KeyId& key, std::uint32_t low) {
  for (std::size_t place = homeOf(low);; place = (place + 1) & mask_) {
    const Place& at = index_[place];
    if (at.record == 0 || (at.hash == low && node(at.record - 1).key == key)) return place;
  }
}

// A lapsed record is returned too: the caller checks `expires`. The pointer leads into a block
// that stays put, but the node may serve another key once this one is dropped or erased.
KeyRecord* KeyTable::Find(const KeyId& key, std::uint64_t hash) {
  const Place& at = index_[placeOf(key, static_cast<std::uint32_t>(hash))];
  return at.record == 0 ? nullptr : &node(at.record - 1).record;
}

void KeyTable::Put(const KeyId& key, std::uint64_t hash, KeyRecord record) {
  const auto low = static_cast<std::uint32_t>(hash);
  std::size_t place = placeOf(key, low);
  if (index_[place].record != 0) {
    const std::uint32_t number = index_[place].record - 1;
    node(number).record = std::move(record);
    // Moving it to the newest end keeps the list in order of last change.
    unlink(number);
    linkNewest(number);
    return;
  }
  if (size_ == capacity_) {
    dropOldest();
    place = placeOf(key, low);  // the drop may have moved keys into the empty place
  } else if (2 * (size_ + 1) > mask_ + 1) {
    grow();  // only a bound beyond the first index: at most half its places are used
    place = placeOf(key, low);
  }
  std::uint32_t number;
  if (free_ != kNone) {
    number = free_;
    free_ = node(number).newer;
  } else {
    // A node is made only when the free list is empty, that is when made_ equals size_, so made_
    // never passes capacity_. At a multiple of kBlock the blocks so far are all used up.
    if (made_ % kBlock == 0)
      blocks_.push_back(std::make_unique<Node[]>(std::min<std::size_t>(kBlock, capacity_)));
    number = made_++;
  }
  Node& fresh = node(number);
  fresh.key = key;
  fresh.hash = low;
  fresh.record = std::move(record);
  index_[place] = Place{low, number + 1};
  linkNewest(number);
  ++size_;
}

void KeyTable::vacate(std::size_t hole) {
  for (std::size_t next = (hole + 1) & mask_; index_[next].record != 0; next = (next + 1) & mask_) {
    // The key at `next` stays unless its home lies cyclically outside (hole, next].
    const std::size_t home = homeOf(index_[next].hash);
    // With the hole at 5, a key at 6 whose home is 5 moves, since a probe from 5 would stop at the
    // hole; one whose home is 6 stays. The second form serves a run that wraps past the end of the
    // index.
    const bool staysReachable =
        hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (staysReachable) continue;
    index_[hole] = index_[next];
    // The moved key leaves a new hole, and the scan goes on until an empty place, as later keys
    // may need this one.
    hole = next;
  }
  index_[hole] = Place{};
}

void KeyTable::Erase(const KeyId& key, std::uint64_t hash) {
  erase(key, static_cast<std::uint32_t>(hash));
}

void KeyTable::erase(const KeyId& key, std::uint32_t low) {
  const std::size_t place = placeOf(key, low);
  const std::uint32_t stored = index_[place].record;
  if (stored == 0) return;
  // Read before vacate, which may put another key in this place.
  const std::uint32_t number = stored - 1;
  vacate(place);
  // Must come before `newer` is reused as the free list's link, because unlink reads it to join
  // the neighbours.
  unlink(number);
  node(number).record = KeyRecord{};  // the message and any heap digest go now
  node(number).newer = free_;
  free_ = number;
  --size_;
}

// Needs a table that is not empty; both callers see to that. The key is passed by reference from
// the node itself, which works because erase leaves the node's key alone.
void KeyTable::dropOldest() {
  Node& oldest = node(oldest_);
  erase(oldest.key, oldest.hash);
}

void KeyTable::DropLapsed(KeyRecord::TimePoint now) {
  while (oldest_ != kNone && node(oldest_).record.expires <= now) dropOldest();
}

// A missing neighbour means the node was an end of the list, so oldest_ or newest_ takes the link
// instead. Unlinking the only node sets both to kNone.
void KeyTable::unlink(std::uint32_t number) {
  Node& gone = node(number);
  (gone.older == kNone ? oldest_ : node(gone.older).newer) = gone.newer;
  (gone.newer == kNone ? newest_ : node(gone.newer).older) = gone.older;
  gone.older = gone.newer = kNone;
}

// The node must not be in the list already: its links are overwritten. In an empty list it becomes
// the oldest as well.
void KeyTable::linkNewest(std::uint32_t number) {
  Node& added = node(number);
  added.older = newest_;
  added.newer = kNone;
  (newest_ == kNone ? oldest_ : node(newest_).newer) = number;
  newest_ = number;
}

}  // namespace tidewell::idempotency
