// The service's Prometheus metrics: what deliveries, the HTTP server and the queue intake
// report, and their exposition in the text format (version 0.0.4).
//
// Recording is off until Enable() runs (start-up, before any thread records), so with no
// operations endpoint every call below returns at once. Once on, every update on a request
// or message path is a few atomic operations: the series are made up front (or once per new
// status code) and no lock is taken. Labels only ever carry the fixed words below and HTTP
// status codes, and the host:port of the configured peers: never a recipient, a message
// text, a secret or a URL path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/services/utils.hpp"

namespace tidewell::metrics {

enum class Source { Rest, Kafka };
using Channel = services::Channel;
enum class Listener { Http, Https, Unix };

// Switches recording on. Call once, before the threads that record start.
void Enable();
bool Enabled();

// One delivery of one notification over a channel: in flight from construction until
// Finished (or destruction, which counts as a failure), then its outcome and duration.
class Delivery {
 public:
  Delivery(Source source, Channel channel);
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  void Finished(bool delivered);

 private:
  Source source_;
  Channel channel_;
  bool open_ = false;
  std::chrono::steady_clock::time_point start_;
};

// A notification that was not usable: no channel in its recipient (nullopt), no message,
// or a body the API refused.
void NotificationRefused(Source source, std::optional<Channel> channel);
// One more attempt of a delivery that failed before.
void DeliveryRetried(Channel channel);

// A peer (a gateway's or SMTP server's host:port) in use, or skipped by its circuit breaker.
void PeerUp(Channel channel, const std::string& peer, bool up);
// A delivery that went on from a failed peer to the next.
void FailedOver(Channel channel);
// Time a delivery waited for its gateway's rate.
void Paced(Channel channel, std::chrono::nanoseconds waited);

// A response of the REST API, by the listener it came through and its HTTP version.
void HttpRequestServed(Listener listener, bool http2, int status);
// Reads the number of open connections of a listener at each scrape.
void WatchOpenConnections(Listener listener, std::function<std::size_t()> count);

// A request of the notification operations refused a caller, by reason: "missing",
// "invalid", "expired", "forbidden" or "rate" (any other word is not counted).
void AuthRefused(std::string_view reason);

// The result of committing one message's offset.
void KafkaCommitted(bool ok);
// What the consumer's statistics say of its group membership.
struct KafkaGroupState {
  bool settled = false;  // joined and the rebalance done, even with nothing assigned
  bool coordinatorUp = false;  // the group coordinator is known and connected
  bool brokersUp = false;      // at least one broker connection is up
  int assignedPartitions = 0;
  std::vector<std::pair<std::int32_t, std::int64_t>> lag;  // partition -> messages behind
};
// The lag from the consumer's statistics (the rest of the state is not taken from there).
void KafkaGroup(const KafkaGroupState& state);
// The intake's assignment as a rebalance left it: partitions held, and whether the group
// has given the intake its share (false while partitions are revoked or the consumer is
// closed).
void KafkaAssignment(int partitions, bool settled);
// True until the statistics show no broker connection up.
bool KafkaReachable();
// True once the group has given the intake its share (possibly none).
bool KafkaSettled();

// What the idempotency guard decided for a request or message that carried a key.
enum class IdempotencyOutcome { New, Replayed, Conflict, Mismatch, Skipped, StoreError };
// Makes the idempotency series (only a service that checks keys shows them). Call after
// Enable, before the threads that record start.
void EnableIdempotency();
void IdempotencyDecided(Source source, IdempotencyOutcome outcome);

// Every metric in the Prometheus text format.
std::string Exposition();
inline constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tidewell::metrics
