// Parameters of POST /notification.
#pragma once

#include <optional>

#include "platform/http/handler.hpp"
#include "platform/openapi/context.hpp"
#include "platform/openapi/errors.hpp"
#include "swagger_gen/models/notification_request.hpp"

namespace tidewell::restapi::operations::notification {

struct PostNotificationParams {
  const platform::http::Request* HTTPRequest = nullptr;
  // Set only when the request had a body that decoded and validated.
  std::optional<models::NotificationRequest> Body;

  // Decodes and validates the body (when there is one) with the route's reader; an
  // error is a composite holding the parse or validation error.
  std::optional<platform::openapi::ApiError> BindRequest(
      const platform::http::Request& request, const platform::openapi::MatchedRoute& route);
};

PostNotificationParams NewPostNotificationParams();

}  // namespace tidewell::restapi::operations::notification
