// The queue intake's side of idempotency: a message whose key was delivered within the
// window is committed without a delivery; while the key cannot be settled (the store cannot
// answer and refuses, or another delivery holds the key) the message is neither delivered
// nor committed, and the intake tries again with the retry backoff.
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

// Delivers at most once per key. Nothing when a stop came while the key could not be settled:
// the message was not delivered and must not be committed.
boost::asio::awaitable<std::optional<Status>> DeliverOnce(
    idempotency::Guard& guard, std::string key, std::string position,
    std::function<boost::asio::awaitable<Status>()> deliver, std::function<bool()> stopping);

}  // namespace tidewell::consumers
