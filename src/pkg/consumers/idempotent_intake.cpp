#include "pkg/consumers/idempotent_intake.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/config.hpp"
#include "pkg/idempotency/idempotency_key.hpp"
#include "platform/log/log.hpp"

namespace tidewell::consumers {

namespace asio = boost::asio;
using Verdict = idempotency::Decision::Verdict;

namespace {

constexpr std::string_view kHeader = "idempotency-key";
// A stop is noticed within this while the intake waits to try a key again.
constexpr std::chrono::milliseconds kStopCheck{100};

std::optional<std::string> usableKey(std::string_view text, std::string_view from) {
  auto key = idempotency::ParseKey(text);
  if (key) return std::move(*key);
  log::Errorf("Ignored the idempotency key of the %s: %v", from, key.error().message);
  return std::nullopt;
}

// Waits for the retry backoff of try n (doubling from delivery.retryBackoff up to its
// maximum); false when a stop came meanwhile.
asio::awaitable<bool> backOff(int attempt, const std::function<bool()>& stopping) {
  using std::chrono::nanoseconds;
  const auto& delivery = config::Config.Delivery;
  const nanoseconds shortest = kStopCheck / 10;  // never a busy loop, even with 0s set
  nanoseconds wait = std::max(delivery.RetryBackoff, shortest);
  for (int i = 1; i < attempt && wait < delivery.RetryBackoffMax; ++i) wait *= 2;
  wait = std::min(wait, std::max(delivery.RetryBackoffMax, shortest));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto until = std::chrono::steady_clock::now() + wait;
  while (!stopping()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return true;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(until - now, kStopCheck));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return false;
}

}  // namespace

std::optional<std::string> IdempotencyKeyOf(const rd_kafka_message_t* msg, bool recordKeyCounts) {
  rd_kafka_headers_t* headers = nullptr;
  if (rd_kafka_message_headers(msg, &headers) == RD_KAFKA_RESP_ERR_NO_ERROR) {
    const void* value = nullptr;
    std::size_t size = 0;
    if (rd_kafka_header_get_last(headers, kHeader.data(), &value, &size) ==
        RD_KAFKA_RESP_ERR_NO_ERROR)
      return usableKey({static_cast<const char*>(value), value ? size : 0}, "header");
  }
  if (recordKeyCounts && msg->key)
    return usableKey({static_cast<const char*>(msg->key), msg->key_len}, "record key");
  return std::nullopt;
}

asio::awaitable<std::optional<Status>> DeliverOnce(idempotency::Guard& guard, std::string key,
                                                   std::string position,
                                                   std::function<asio::awaitable<Status>()> deliver,
                                                   std::function<bool()> stopping) {
  const std::string noDigest;  // the queue tells no bodies apart
  for (int attempt = 1;; ++attempt) {
    idempotency::Decision decision = co_await guard.Begin(metrics::Source::Kafka, key, noDigest);
    if (decision.verdict == Verdict::Skip) {
      log::Infof("Skipped duplicate %s: already delivered", position);
      co_return Status{};
    }
    if (decision.verdict == Verdict::Deliver) {
      Status delivered = co_await deliver();
      // (Arguments of a co_await are named objects, never temporaries: GCC 12 destroys some
      // temporaries of a co_await expression twice.)
      // A failure that may have reached the peer settles the key as a delivery does: a
      // redelivery of the message must not send it a second time.
      std::optional<idempotency::KeptReply> kept;
      if (delivered || delivered.error().outcome == Outcome::unknown) kept.emplace();
      co_await guard.Finish(decision, key, noDigest, std::move(kept));
      co_return delivered;
    }
    // The store cannot answer, or another delivery holds the key: later.
    if (!co_await backOff(attempt, stopping)) co_return std::nullopt;
  }
}

asio::awaitable<std::optional<Status>> DeliverMessage(const rd_kafka_message_t* msg,
                                                      std::string position, ValueDelivery deliver,
                                                      std::function<bool()> stopping) {
  std::string value(msg->payload ? static_cast<const char*>(msg->payload) : "",
                    msg->payload ? msg->len : 0);
  idempotency::Guard* guard = idempotency::ServiceGuard();
  std::optional<std::string> key;
  if (guard) key = IdempotencyKeyOf(msg, config::Config.Kafka.KeyIsIdempotencyKey);
  if (!key) {
    return [](ValueDelivery deliver, std::string value) -> asio::awaitable<std::optional<Status>> {
      co_return co_await deliver(std::move(value));
    }(std::move(deliver), std::move(value));
  }
  return DeliverOnce(
      *guard, std::move(*key), std::move(position),
      [deliver = std::move(deliver), value = std::move(value)] { return deliver(value); },
      std::move(stopping));
}

}  // namespace tidewell::consumers
