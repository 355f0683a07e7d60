// Replies of GET /health.
#pragma once

#include <boost/json/value.hpp>

#include "platform/openapi/context.hpp"

namespace tidewell::restapi::operations::health {

// 200 with any JSON value (null when unset).
class GetHealthOK : public platform::openapi::Responder {
 public:
  boost::json::value Payload;

  GetHealthOK& WithPayload(boost::json::value payload);
  void SetPayload(boost::json::value payload);
  void WriteResponse(platform::http::Response& rw,
                     const platform::openapi::Producer& producer) override;
};

}  // namespace tidewell::restapi::operations::health
