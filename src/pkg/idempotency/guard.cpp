/*
 * Decides for each keyed request whether it is delivered, replayed, skipped or turned away, and
 * records how the delivery ended. Begin claims the key in the store; a caller told to deliver
 * passes the same decision to Finish, which keeps the reply or gives the key back. Where the
 * store's claims are leases, a background coroutine extends the lease between the two calls. Store
 * failures and answers meet in one outage flag, so an outage is logged when it starts and when it
 * ends, not per request. Configure builds the one guard that the service shares.
 */
#include "pkg/idempotency/guard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/config.hpp"
#include "pkg/idempotency/memory_store.hpp"
#include "pkg/idempotency/redis_store.hpp"
#include "platform/log/log.hpp"

namespace tidewell::idempotency {

namespace asio = boost::asio;

// Shared by the decision and the renewing coroutine, so it lives until both have let go. The flag
// is a plain bool because renew runs on the timer's executor and Finish posts its change there;
// that executor must run one handler at a time.
struct LeaseRenewal {
  explicit LeaseRenewal(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  bool ended = false;
};

namespace {

using Outcome = metrics::IdempotencyOutcome;
using Verdict = Decision::Verdict;

// Longest wait for one Redis reply before its connection is given up.
constexpr std::chrono::seconds kRedisTimeLimit{2};

// Null while idempotency is off. No lock guards the pointer, so it must not be replaced while
// requests use it.
std::unique_ptr<Guard> serviceGuard;

}  // namespace

Guard::Guard(std::unique_ptr<Store> store, Settings settings)
    : store_(std::move(store)), settings_(settings) {}

// The exchange returns the former value, so of several requests failing together just one logs the
// start of the outage.
void Guard::storeFailed(const Error& error) {
  if (outage_.exchange(true)) return;
  if (settings_.onStoreError == Settings::OnStoreError::Deliver) {
    log::Warnf("Idempotency store unreachable, delivering without the guarantee: %v",
               error.message);
  } else {
    log::Warnf("Idempotency store unreachable, refusing keyed requests: %v", error.message);
  }
}

// Called from Begin alone: a later Extend, Keep or Release that succeeds leaves the outage open
// until the next claim is answered.
void Guard::storeAnswered() {
  // Read first: every request passes here, and a write would bounce the line between threads.
  if (outage_.load(std::memory_order_relaxed) && outage_.exchange(false))
    log::Info("Idempotency store reachable again");
}

boost::asio::awaitable<Decision> Guard::Begin(metrics::Source source, std::string key,
                                              std::string digest) {
  // Counts the outcome as it builds the decision, so each path through Begin must call it exactly
  // once.
  auto decide = [source](Verdict verdict, Outcome outcome) {
    metrics::IdempotencyDecided(source, outcome);
    return Decision{verdict, {}, true, nullptr};
  };
  const bool rest = source == metrics::Source::Rest;
  std::string renewedKey = store_->Leased() ? key : std::string();  // only a lease needs it
  // The key is moved away here, hence the copy above; the digest is still needed for the
  // comparisons below.
  auto claim = co_await store_->Begin(std::move(key), digest, settings_.lease);
  if (!claim) {
    storeFailed(claim.error());
    if (settings_.onStoreError == Settings::OnStoreError::Refuse)
      co_return decide(Verdict::Refuse, Outcome::StoreError);
    Decision unguarded = decide(Verdict::Deliver, Outcome::StoreError);
    // No claim was made, so Finish must not touch the store for this delivery.
    unguarded.guarded = false;
    co_return unguarded;
  }
  storeAnswered();
  switch (claim->state) {
    case Claim::State::Claimed: {
      Decision deliver = decide(Verdict::Deliver, Outcome::New);
      if (!store_->Leased()) co_return deliver;
      auto executor = co_await asio::this_coro::executor;
      deliver.renewal = std::make_shared<LeaseRenewal>(executor);
      // The coroutine uses this guard's store and settings, so the guard must outlive it.
      asio::co_spawn(executor, renew(deliver.renewal, std::move(renewedKey), digest),
                     asio::detached);
      co_return deliver;
    }
    case Claim::State::InFlight:
      // A claim without a digest cannot be compared and counts as a conflict. The queue intake
      // gets a conflict whatever the digest.
      if (rest && !claim->digest.empty() && claim->digest != digest)
        co_return decide(Verdict::Mismatch, Outcome::Mismatch);
      co_return decide(Verdict::Conflict, Outcome::Conflict);
    case Claim::State::Delivered:
      if (!rest) co_return decide(Verdict::Skip, Outcome::Skipped);
      // A key the queue intake delivered has no reply to replay: it was another request.
      if (claim->digest != digest) co_return decide(Verdict::Mismatch, Outcome::Mismatch);
      Decision replay = decide(Verdict::Replay, Outcome::Replayed);
      replay.reply = std::move(claim->reply);
      co_return replay;
  }
  // A state that no case returned for ends as a conflict, so it cannot lead to a delivery.
  co_return decide(Verdict::Conflict, Outcome::Conflict);
}

boost::asio::awaitable<void> Guard::renew(std::shared_ptr<LeaseRenewal> renewal, std::string key,
                                          std::string digest) {
  const Store::Duration lease = settings_.lease;
  while (!renewal->ended) {
    // With a lease of 30 s the tries come about 10 and 20 s after the claim, so one failed
    // extension still leaves another before the lease lapses.
    renewal->timer.expires_after(lease / 3);
    co_await renewal->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (renewal->ended) co_return;  // Finish may have come meanwhile: nothing of it is used
    if (Status extended = co_await store_->Extend(key, digest, lease); !extended)
      storeFailed(extended.error());  // tried again a third of a lease later
  }
}

// Takes the key and digest that Begin was given. With a reply to keep, repeats are answered from
// it for the window; without one the key is released and the next try is delivered.
boost::asio::awaitable<void> Guard::Finish(const Decision& decision, std::string key,
                                           std::string digest, std::optional<KeptReply> kept) {
  if (decision.renewal) {
    // On the renewal's own executor: Finish may run elsewhere than Begin did.
    asio::post(decision.renewal->timer.get_executor(), [renewal = decision.renewal] {
      // The cancel only ends a wait in progress. If renew is inside Extend at that moment, the
      // flag is what stops its loop.
      renewal->ended = true;
      renewal->timer.cancel();
    });
  }
  // Other verdicts hold no claim; going on would overwrite or free the key of the request that
  // does.
  if (decision.verdict != Verdict::Deliver || !decision.guarded) co_return;
  // (No co_await inside a conditional expression: GCC 12 destroys its temporaries twice.)
  Status recorded;
  if (kept) {
    recorded = co_await store_->Keep(std::move(key), std::move(digest), std::move(*kept),
                                     settings_.window);
  } else {
    recorded = co_await store_->Release(std::move(key), std::move(digest));
  }
  // A delivery whose end was not recorded keeps its key in flight until the lease lapses:
  // a retry meanwhile gets a conflict, never a second delivery.
  if (!recorded) {
    storeFailed(recorded.error());
    log::Errorf("Could not record the end of an idempotent delivery: %v", recorded.error().message);
  }
}

// The guard is replaced only once every setting has passed, so a failure leaves the former one in
// place.
Status Configure() {
  const auto& wanted = config::Config.Idempotency;
  if (!wanted.Enable) {
    serviceGuard.reset();
    return {};
  }
  Settings settings;
  settings.window = wanted.Window;
  if (wanted.OnStoreError == "deliver") {
    settings.onStoreError = Settings::OnStoreError::Deliver;
  } else if (wanted.OnStoreError != "refuse" && !wanted.OnStoreError.empty()) {
    return Fail("Invalid value '" + wanted.OnStoreError +
                "' for idempotency.onStoreError (IDEMPOTENCY_ON_STORE_ERROR): it takes refuse or "
                "deliver");
  }
  if (settings.window <= Store::Duration::zero())
    return Fail("idempotency.window (IDEMPOTENCY_WINDOW) must be longer than 0s");
  std::unique_ptr<Store> store;
  if (wanted.Redis.empty()) {
    store = std::make_unique<MemoryStore>(static_cast<std::size_t>(wanted.MaxKeys));
  } else {
    auto endpoint = platform::redis::ParseUrl(wanted.Redis);
    if (!endpoint)
      return Fail("Invalid value for idempotency.redis (IDEMPOTENCY_REDIS): " +
                  endpoint.error().message);
    // A password set on its own wins over one in the URL.
    if (!wanted.RedisPassword.empty()) endpoint->password = wanted.RedisPassword;
    std::shared_ptr<boost::asio::ssl::context> tls;
    // The CA file is read for a TLS endpoint only; otherwise the context stays null.
    if (endpoint->tls) {
      auto trust = platform::redis::MakeTlsContext(wanted.RedisCaFile);
      if (!trust)
        return Fail("Invalid value for idempotency.redisCaFile (IDEMPOTENCY_REDIS_CA_FILE): " +
                    trust.error().message);
      tls = std::move(*trust);
    }
    store = std::make_unique<RedisStore>(std::move(*endpoint), kRedisTimeLimit, std::move(tls));
  }
  metrics::EnableIdempotency();
  serviceGuard = std::make_unique<Guard>(std::move(store), settings);
  return {};
}

// The caller does not own the result, which is valid until the guard is next replaced or reset.
Guard* ServiceGuard() { return serviceGuard.get(); }

void SetServiceGuard(std::unique_ptr<Guard> guard) { serviceGuard = std::move(guard); }

}  // namespace tidewell::idempotency
