/*
 * Supplies the blank record for GET /notification; ServeOperation has BindRequest fill in its
 * request pointer.
 */
#include "swagger_gen/restapi/operations/notification/get_notification_parameters.hpp"

namespace tidewell::restapi::operations::notification {

GetNotificationParams NewGetNotificationParams() { return GetNotificationParams{}; }

}  // namespace tidewell::restapi::operations::notification
