/*
 * Builds the 200 reply of GET /notification. The payload can be set by a chained call or a plain
 * setter, and it is serialised only when WriteResponse runs with the producer.
 */
#include "swagger_gen/restapi/operations/notification/get_notification_responses.hpp"

namespace tidewell::restapi::operations::notification {

GetNotificationOK& GetNotificationOK::WithPayload(boost::json::value payload) {
  Payload = std::move(payload);
  return *this;
}

void GetNotificationOK::SetPayload(boost::json::value payload) { Payload = std::move(payload); }

void GetNotificationOK::WriteResponse(platform::http::Response& rw,
                                      const platform::openapi::Producer& producer) {
  rw.status = 200;
  // An unset payload is not skipped: the producer receives a JSON null.
  producer(rw.body, Payload);
}

}  // namespace tidewell::restapi::operations::notification
