// Replies of POST /notification.
#pragma once

#include <optional>

#include "platform/openapi/context.hpp"
#include "swagger_gen/models/error.hpp"
#include "swagger_gen/models/success.hpp"

namespace tidewell::restapi::operations::notification {

// 200; the Success record when set, else an empty body.
class PostNotificationOK : public platform::openapi::Responder {
 public:
  std::optional<models::Success> Payload;

  PostNotificationOK& WithPayload(models::Success payload);
  void SetPayload(models::Success payload);
  void WriteResponse(platform::http::Response& rw,
                     const platform::openapi::Producer& producer) override;
};

// 400; the Error record when set, else an empty body.
class PostNotificationBadRequest : public platform::openapi::Responder {
 public:
  std::optional<models::Error> Payload;

  PostNotificationBadRequest& WithPayload(models::Error payload);
  void SetPayload(models::Error payload);
  void WriteResponse(platform::http::Response& rw,
                     const platform::openapi::Producer& producer) override;
};

}  // namespace tidewell::restapi::operations::notification
