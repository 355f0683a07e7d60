/*
 * Builds the 200 reply of GET /health: the payload is moved in first, and WriteResponse later sets
 * the status and passes body and payload to the producer.
 */
#include "swagger_gen/restapi/operations/health/get_health_responses.hpp"

namespace tidewell::restapi::operations::health {

GetHealthOK& GetHealthOK::WithPayload(boost::json::value payload) {
  Payload = std::move(payload);
  return *this;
}

void GetHealthOK::SetPayload(boost::json::value payload) { Payload = std::move(payload); }

void GetHealthOK::WriteResponse(platform::http::Response& rw,
                                const platform::openapi::Producer& producer) {
  rw.status = 200;
  // Called even when no payload was set.
  producer(rw.body, Payload);
}

}  // namespace tidewell::restapi::operations::health
