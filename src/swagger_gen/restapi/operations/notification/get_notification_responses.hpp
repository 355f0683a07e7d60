// Replies of GET /notification.
#pragma once

#include "swagger_gen/restapi/operations/payload_responder.hpp"

namespace tidewell::restapi::operations::notification {

// 200 with any JSON value (null when unset).
class GetNotificationOK : public JsonValueResponder<GetNotificationOK, 200> {};

}  // namespace tidewell::restapi::operations::notification
