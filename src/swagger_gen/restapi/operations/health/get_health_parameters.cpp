/*
 * Supplies the blank parameters record, whose HTTPRequest stays null until BindRequest stores the
 * request.
 */
#include "swagger_gen/restapi/operations/health/get_health_parameters.hpp"

namespace tidewell::restapi::operations::health {

GetHealthParams NewGetHealthParams() { return GetHealthParams{}; }

}  // namespace tidewell::restapi::operations::health
