// The REST handlers: deliver one notification (SMS or e-mail) and list the last SMS text
// per mobile number from the in-memory sent-message log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "platform/openapi/context.hpp"
#include "swagger_gen/restapi/operations/tidewell_api.hpp"

namespace tidewell::handlers {

using ResponderPtr = std::unique_ptr<platform::openapi::Responder>;

// Installs postNotificationHandler and getLastSentNotifications into the registry.
void SetupHandlers(restapi::operations::TidewellAPI& api);

// The server's write timeouts for plain (and Unix socket) and TLS listeners, zero for none;
// set at start-up, before serving. A delivery for a REST caller then ends, its reply written,
// before they can cut that reply off.
void SetReplyWriteTimeouts(std::chrono::nanoseconds plain, std::chrono::nanoseconds tls);

boost::asio::awaitable<ResponderPtr> postNotificationHandler(
    restapi::operations::notification::PostNotificationParams params);
boost::asio::awaitable<ResponderPtr> getLastSentNotifications(
    restapi::operations::notification::GetNotificationParams params);

ResponderPtr successResponse(std::string message);
ResponderPtr badNotificationRequest(std::string errorText);

}  // namespace tidewell::handlers
