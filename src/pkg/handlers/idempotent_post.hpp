// POST /notification with an Idempotency-Key header: one delivery per key. A repeat of a
// success gets the kept reply, a repeat while the first runs gets 409, another body under
// the same key 422; a failed delivery keeps nothing, so the caller's next try is delivered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string_view>

#include "pkg/handlers/handler.hpp"
#include "pkg/idempotency/guard.hpp"

namespace tidewell::handlers {

using PostDelivery = std::function<boost::asio::awaitable<ResponderPtr>(
    restapi::operations::notification::PostNotificationParams)>;

boost::asio::awaitable<ResponderPtr> IdempotentPost(
    idempotency::Guard& guard, restapi::operations::notification::PostNotificationParams params,
    std::string_view keyHeader, PostDelivery deliver);

}  // namespace tidewell::handlers
