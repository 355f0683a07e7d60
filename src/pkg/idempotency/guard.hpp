// The idempotency guard: decides, for a REST request or a queue message that carries a key,
// whether it is delivered, replayed, refused or skipped, and records the delivery's end in
// the store. REST and the queue intake share one key space.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "pkg/idempotency/store.hpp"
#include "pkg/metrics/metrics.hpp"

namespace tidewell::idempotency {

struct Settings {
  enum class OnStoreError { Refuse, Deliver };
  Store::Duration window{std::chrono::hours(24)};
  // How long an in-flight key is held without news of its delivery. A running delivery
  // starts its lease again every third of it, so only the claim of an instance that died
  // lapses, one lease after its last renewal.
  Store::Duration lease{std::chrono::seconds(30)};
  OnStoreError onStoreError = OnStoreError::Refuse;
};

// The renewal of one claim's lease while its delivery runs: a coroutine on the executor that
// made the claim, stopped by Finish.
struct LeaseRenewal;

struct Decision {
  enum class Verdict {
    Deliver,   // the key was free and is now in flight (or, unguarded, the store is down)
    Replay,    // REST: delivered before with the same body; `reply` is what it answered
    Conflict,  // another delivery holds the key now
    Mismatch,  // REST: the key was used with another request body
    Skip,      // queue: delivered before
    Refuse,    // the store cannot answer and the setting refuses
  } verdict = Verdict::Deliver;
  KeptReply reply;
  bool guarded = true;  // Deliver: false when delivered without the guarantee
  std::shared_ptr<LeaseRenewal> renewal;  // Deliver, guarded: stopped by Finish
};

class Guard {
 public:
  Guard(std::unique_ptr<Store> store, Settings settings);

  // `digest` tells request bodies apart (REST); the queue intake passes none.
  boost::asio::awaitable<Decision> Begin(metrics::Source source, std::string key,
                                         std::string digest);
  // After a delivery that Begin let through: `kept` (a success, or a failure that may have
  // reached the peer) is kept for the window; nothing frees the key for the caller's next try.
  boost::asio::awaitable<void> Finish(const Decision& decision, std::string key, std::string digest,
                                      std::optional<KeptReply> kept);

  const Settings& settings() const { return settings_; }

 private:
  boost::asio::awaitable<void> renew(std::shared_ptr<LeaseRenewal> renewal, std::string key,
                                     std::string digest);
  void storeFailed(const Error& error);
  void storeAnswered();

  std::unique_ptr<Store> store_;
  Settings settings_;
  std::atomic<bool> outage_{false};  // one warning per outage
};

// Builds the service's guard from Config.Idempotency (nothing when it is off). Fails, with
// the reason, on a setting it cannot use.
Status Configure();
// The service's guard; null when idempotency is off.
Guard* ServiceGuard();
// Tests replace the service's guard (null switches it off) before any request or message.
void SetServiceGuard(std::unique_ptr<Guard> guard);

}  // namespace tidewell::idempotency
