/*
 * Keeps idempotency keys in Redis, where instances that use the same server see each other's
 * claims. A claim is a marker value with the lease as its expiry; extending or releasing it runs a
 * script that first checks that the marker is still there, and keeping a reply overwrites it with
 * the outcome for the window. Commands go out through one connection per I/O thread, and a failed
 * command comes back to the caller as an error.
 */
#include "pkg/idempotency/redis_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <random>

#include "platform/runtime/io_pool.hpp"

namespace tidewell::idempotency {

namespace asio = boost::asio;
using platform::redis::Reply;

namespace {

constexpr std::string_view kPrefix = "tidewell:idempotency:";

// Values: "F <instance> <digest>" while in flight, "D <digest> <status> <message>" once kept
// (delivered, or failed of unknown outcome); an empty digest is written "-".
std::string digestField(const std::string& digest) { return digest.empty() ? "-" : digest; }

// Claims a free key in one step: the value found, or nil when it was free and is now ours.
constexpr std::string_view kBegin =
    "local v = redis.call('GET', KEYS[1]) if v then return v end "
    "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) return false";
// Starts the lease again only while this claim's marker holds the key.
constexpr std::string_view kExtend =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end return 0";
// Frees a key only while this claim's marker holds it.
constexpr std::string_view kRelease =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
    "return 0";

// Redis refuses an expiry of zero, so a duration that comes to less than one millisecond is sent
// as 1.
std::string millis(Store::Duration duration) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return std::to_string(std::max<long long>(ms, 1));
}

// Reads back what marker and Keep write. "D - 200 all done" gives an empty digest, status 200 and
// the message "all done": the message is whatever follows the third space, so it may hold spaces
// itself.
std::expected<Claim, Error> decode(std::string_view value) {
  auto word = [&value]() {
    std::size_t space = value.find(' ');
    std::string_view out = value.substr(0, space);
    // After the last word nothing is left, and further calls give empty words.
    value = space == std::string_view::npos ? std::string_view{} : value.substr(space + 1);
    return out;
  };
  std::string_view kind = word();
  Claim claim;
  if (kind == "F") {
    word();  // the instance
    claim.state = Claim::State::InFlight;
  } else if (kind == "D") {
    claim.state = Claim::State::Delivered;
  } else {
    // An unknown kind is an error, not a free key, so it cannot lead to a second delivery as if
    // nothing were stored.
    return Fail("unreadable idempotency entry in Redis");
  }
  std::string_view digest = word();
  claim.digest = digest == "-" ? "" : std::string(digest);
  if (claim.state == Claim::State::Delivered) {
    std::string_view status = word();
    claim.reply.status = std::atoi(std::string(status).c_str());
    claim.reply.message = std::string(value);
  }
  return claim;
}

}  // namespace

// Connection i belongs to I/O context i; command and the destructor rely on the two indexes
// matching.
RedisStore::RedisStore(platform::redis::Endpoint endpoint, std::chrono::milliseconds timeLimit,
                       std::shared_ptr<boost::asio::ssl::context> tls) {
  for (unsigned i = 0; i < platform::IoThreadCount(); ++i) {
    connections_.push_back(std::make_unique<platform::redis::Connection>(platform::IoContextAt(i),
                                                                         endpoint, timeLimit, tls));
  }
  // Tells this instance's markers from those of others that claim the same key with the same
  // digest.
  std::random_device random;
  instance_ = std::to_string(random()) + std::to_string(random());
}

RedisStore::~RedisStore() {
  // Each connection is freed on its own thread.
  for (unsigned i = 0; i < connections_.size(); ++i) {
    std::promise<void> freed;
    asio::post(platform::IoContextAt(i), [&] {
      connections_[i].reset();
      freed.set_value();
    });
    freed.get_future().wait_for(std::chrono::seconds(5));
  }
}

// Begin stores this text and the scripts for Extend and Release compare it whole, so all three
// must build it alike from the digest given to Begin. With no digest and instance 123 it is "F 123
// -".
std::string RedisStore::marker(const std::string& digest) const {
  return "F " + instance_ + " " + digestField(digest);
}

// On an I/O thread the command uses that thread's own connection, without a hop. Any other caller
// takes the connections in turn, and the work is spawned on the context that owns the chosen one.
// The counter only spreads the load, so relaxed order is enough.
asio::awaitable<RedisStore::Result> RedisStore::command(std::vector<std::string> args) {
  const int here = platform::CurrentIoThreadIndex();
  if (here >= 0) co_return co_await connections_[here]->Command(std::move(args));
  const unsigned index = next_.fetch_add(1, std::memory_order_relaxed) % connections_.size();
  auto work = connections_[index]->Command(std::move(args));
  co_return co_await asio::co_spawn(platform::IoContextAt(index), std::move(work),
                                    asio::use_awaitable);
}

// The "1" tells EVAL that one argument, the full key, is KEYS[1]; the marker and the lease follow
// as ARGV[1] and ARGV[2].
asio::awaitable<std::expected<Claim, Error>> RedisStore::Begin(std::string key, std::string digest,
                                                               Duration lease) {
  // (Each command is a named object before it is awaited: GCC 12 mishandles temporaries
  // inside a co_await expression.)
  std::vector<std::string> begin{
      "EVAL", std::string(kBegin), "1", std::string(kPrefix) + key, marker(digest), millis(lease)};
  auto found = co_await command(std::move(begin));
  if (!found) co_return std::unexpected(found.error());
  // The script's `false` arrives as nil: the key was free and now holds our marker. As in
  // MemoryStore::Begin, a default Claim says so.
  if (found->kind == Reply::Kind::Nil) co_return Claim{};
  co_return decode(found->text);
}

// A plain SET, with no look at the marker: the outcome is recorded even if the lease has lapsed
// meanwhile. The new expiry, the window, replaces what remained of the lease.
asio::awaitable<Status> RedisStore::Keep(std::string key, std::string digest, KeptReply reply,
                                         Duration window) {
  // The message goes last because decode splits at spaces; the digest must therefore hold none.
  std::string value =
      "D " + digestField(digest) + " " + std::to_string(reply.status) + " " + reply.message;
  std::vector<std::string> set{"SET", std::string(kPrefix) + key, std::move(value), "PX",
                               millis(window)};
  auto stored = co_await command(std::move(set));
  if (!stored) co_return std::unexpected(stored.error());
  co_return Status{};
}

// Success means that the command went through, not that the lease was renewed: the script's 0, for
// a marker that is gone, is not passed on.
asio::awaitable<Status> RedisStore::Extend(std::string key, std::string digest, Duration lease) {
  std::vector<std::string> extend{
      "EVAL", std::string(kExtend), "1", std::string(kPrefix) + key, marker(digest), millis(lease)};
  auto extended = co_await command(std::move(extend));
  if (!extended) co_return std::unexpected(extended.error());
  co_return Status{};
}

// A kept reply starts with "D" and so never equals a marker: releasing after Keep leaves the reply
// in place.
asio::awaitable<Status> RedisStore::Release(std::string key, std::string digest) {
  std::vector<std::string> release{"EVAL", std::string(kRelease), "1", std::string(kPrefix) + key,
                                   marker(digest)};
  auto released = co_await command(std::move(release));
  if (!released) co_return std::unexpected(released.error());
  co_return Status{};
}

}  // namespace tidewell::idempotency
