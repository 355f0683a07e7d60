// Replies of GET /notification.
#pragma once

#include <boost/json/value.hpp>

#include "platform/openapi/context.hpp"

namespace tidewell::restapi::operations::notification {

// 200 with any JSON value (null when unset).
class GetNotificationOK : public platform::openapi::Responder {
 public:
  boost::json::value Payload;

  GetNotificationOK& WithPayload(boost::json::value payload);
  void SetPayload(boost::json::value payload);
  void WriteResponse(platform::http::Response& rw,
                     const platform::openapi::Producer& producer) override;
};

}  // namespace tidewell::restapi::operations::notification
