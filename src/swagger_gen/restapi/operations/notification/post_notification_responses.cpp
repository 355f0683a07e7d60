/*
 * Holds the two replies of POST /notification, 200 with a success record and 400 with an error
 * record. Either record is turned into JSON only when the reply is written.
 */
#include "swagger_gen/restapi/operations/notification/post_notification_responses.hpp"

namespace tidewell::restapi::operations::notification {

PostNotificationOK& PostNotificationOK::WithPayload(models::Success payload) {
  Payload = std::move(payload);
  return *this;
}

void PostNotificationOK::SetPayload(models::Success payload) { Payload = std::move(payload); }

void PostNotificationOK::WriteResponse(platform::http::Response& rw,
                                       const platform::openapi::Producer& producer) {
  rw.status = 200;
  // With no payload the producer is not called, so rw.body stays as it was and only the status is
  // set.
  if (Payload) producer(rw.body, Payload->ToJson());
}

PostNotificationBadRequest& PostNotificationBadRequest::WithPayload(models::Error payload) {
  Payload = std::move(payload);
  return *this;
}

void PostNotificationBadRequest::SetPayload(models::Error payload) { Payload = std::move(payload); }

// Used when the handler itself returns this reply; binding errors go through RespondError in
// ServeOperation instead.
void PostNotificationBadRequest::WriteResponse(platform::http::Response& rw,
                                               const platform::openapi::Producer& producer) {
  rw.status = 400;
  if (Payload) producer(rw.body, Payload->ToJson());
}

}  // namespace tidewell::restapi::operations::notification
