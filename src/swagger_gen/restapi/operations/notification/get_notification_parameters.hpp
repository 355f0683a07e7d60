// Parameters of GET /notification.
#pragma once

#include "swagger_gen/restapi/operations/request_only_params.hpp"

namespace tidewell::restapi::operations::notification {

struct GetNotificationParams : RequestOnlyParams {};

GetNotificationParams NewGetNotificationParams();

}  // namespace tidewell::restapi::operations::notification
