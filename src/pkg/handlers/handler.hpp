// The REST handlers: deliver one notification (SMS or e-mail) and list the last SMS text
// per mobile number from the in-memory sent-message log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>

#include "platform/openapi/context.hpp"
#include "swagger_gen/restapi/operations/tidewell_api.hpp"

namespace tidewell::handlers {

using ResponderPtr = std::unique_ptr<platform::openapi::Responder>;

// Installs postNotificationHandler and getLastSentNotifications into the registry.
void SetupHandlers(restapi::operations::TidewellAPI& api);

boost::asio::awaitable<ResponderPtr> postNotificationHandler(
    restapi::operations::notification::PostNotificationParams params);
boost::asio::awaitable<ResponderPtr> getLastSentNotifications(
    restapi::operations::notification::GetNotificationParams params);

ResponderPtr successResponse(std::string message);
ResponderPtr badNotificationRequest(std::string errorText);

}  // namespace tidewell::handlers
