/*
 * Turns the body of a POST /notification request into a validated record: the route's consumer
 * parses it, ReadNotificationRequest fills a local record and Validate checks it. The first step
 * that fails ends the binding with an error.
 */
#include "swagger_gen/restapi/operations/notification/post_notification_parameters.hpp"

namespace tidewell::restapi::operations::notification {

namespace openapi = platform::openapi;

PostNotificationParams NewPostNotificationParams() { return PostNotificationParams{}; }

std::optional<openapi::ApiError> PostNotificationParams::BindRequest(
    const platform::http::Request& request, const openapi::MatchedRoute& route) {
  // Only the address is kept, so the request must outlive these params.
  HTTPRequest = &request;
  // A request without a body binds successfully and leaves Body empty, so a handler must test Body
  // before using it.
  if (!openapi::HasBody(request)) return std::nullopt;

  std::optional<openapi::ApiError> err;
  if (!route.consumer) {
    err = openapi::ApiError::Coded(500, "no consumer registered for " + route.contentType);
  } else if (auto value = route.consumer(request.body); !value) {
    err = openapi::ApiError::ParseError("body", "body", "", value.error().message);
  } else {
    models::NotificationRequest body;
    if (auto read = models::ReadNotificationRequest(*value, body); !read) {
      err = openapi::ApiError::ParseError("body", "body", "", read.error().message);
    } else if (auto invalid = body.Validate()) {
      err = std::move(*invalid);
    } else {
      Body = std::move(body);
    }
  }
  if (err) return openapi::ApiError::CompositeOf({std::move(*err)});
  return std::nullopt;
}

}  // namespace tidewell::restapi::operations::notification
