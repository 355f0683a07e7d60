#include "swagger_gen/restapi/operations/notification/get_notification_parameters.hpp"

namespace tidewell::restapi::operations::notification {

GetNotificationParams NewGetNotificationParams() { return GetNotificationParams{}; }

std::optional<platform::openapi::ApiError> GetNotificationParams::BindRequest(
    const platform::http::Request& request, const platform::openapi::MatchedRoute&) {
  HTTPRequest = &request;
  return std::nullopt;
}

}  // namespace tidewell::restapi::operations::notification
