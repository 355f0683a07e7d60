// The queue intake's side of idempotency: a message whose key was delivered within the
// window (or whose delivery failed after it may have reached the peer) is committed without
// a delivery; while the key cannot be settled (the store cannot answer and refuses, or
// another delivery holds the key) the message is neither delivered nor committed, and the
// intake tries again with the retry backoff.
#pragma once

#include <librdkafka/rdkafka.h>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "pkg/idempotency/guard.hpp"
#include "platform/error/error.hpp"

namespace tidewell::consumers {

// The message's idempotency key: its idempotency-key header, else, when the record key
// counts, its record key. Nothing when it has neither (or one that is no usable key).
std::optional<std::string> IdempotencyKeyOf(const rd_kafka_message_t* msg, bool recordKeyCounts);

using ValueDelivery = std::function<boost::asio::awaitable<Status>(std::string value)>;

// One message's delivery: once per idempotency key while the service's guard is on, else as
// without one. Reads all it needs of the message before it returns (the message may go
// before the delivery runs). Nothing when a stop came while its key could not be settled:
// neither delivered nor to be committed.
boost::asio::awaitable<std::optional<Status>> DeliverMessage(const rd_kafka_message_t* msg,
                                                             std::string position,
                                                             ValueDelivery deliver,
                                                             std::function<bool()> stopping);

// Delivers at most once per key. Nothing when a stop came while the key could not be settled:
// the message was not delivered and must not be committed.
boost::asio::awaitable<std::optional<Status>> DeliverOnce(
    idempotency::Guard& guard, std::string key, std::string position,
    std::function<boost::asio::awaitable<Status>()> deliver, std::function<bool()> stopping);

}  // namespace tidewell::consumers
