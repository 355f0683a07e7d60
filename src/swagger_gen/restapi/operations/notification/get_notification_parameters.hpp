// Parameters of GET /notification.
#pragma once

#include <optional>

#include "platform/http/handler.hpp"
#include "platform/openapi/context.hpp"
#include "platform/openapi/errors.hpp"

namespace tidewell::restapi::operations::notification {

struct GetNotificationParams {
  const platform::http::Request* HTTPRequest = nullptr;

  // Stores the request; the operation takes nothing from it.
  std::optional<platform::openapi::ApiError> BindRequest(
      const platform::http::Request& request, const platform::openapi::MatchedRoute& route);
};

GetNotificationParams NewGetNotificationParams();

}  // namespace tidewell::restapi::operations::notification
