// Replies of POST /notification.
#pragma once

#include "swagger_gen/models/error.hpp"
#include "swagger_gen/models/success.hpp"
#include "swagger_gen/restapi/operations/payload_responder.hpp"

namespace tidewell::restapi::operations::notification {

// 200; the Success record when set, else an empty body.
class PostNotificationOK : public RecordResponder<PostNotificationOK, models::Success, 200> {};

// 400; the Error record when set, else an empty body.
class PostNotificationBadRequest
    : public RecordResponder<PostNotificationBadRequest, models::Error, 400> {};

}  // namespace tidewell::restapi::operations::notification
