// POST /notification with an Idempotency-Key header: one delivery per key. A repeat of a
// success gets the kept reply, a repeat while the first runs gets 409, another body under
// the same key 422. A failure that shows the request was not delivered keeps nothing, so the
// caller's next try is delivered; one that may have reached the gateway is kept and replayed
// like a success, so that a retry never sends it twice.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string_view>

#include "pkg/handlers/handler.hpp"
#include "pkg/idempotency/guard.hpp"
#include "platform/error/error.hpp"

namespace tidewell::handlers {

// A delivery's reply, and for a failed one what the failure shows about the request.
struct DeliveredReply {
  ResponderPtr reply;
  Outcome outcome = Outcome::unjudged;
};

using PostDelivery = std::function<boost::asio::awaitable<DeliveredReply>(
    restapi::operations::notification::PostNotificationParams)>;

boost::asio::awaitable<ResponderPtr> IdempotentPost(
    idempotency::Guard& guard, restapi::operations::notification::PostNotificationParams params,
    std::string_view keyHeader, PostDelivery deliver);

}  // namespace tidewell::handlers
