// Parameters of GET /health.
#pragma once

#include "swagger_gen/restapi/operations/request_only_params.hpp"

namespace tidewell::restapi::operations::health {

struct GetHealthParams : RequestOnlyParams {};

GetHealthParams NewGetHealthParams();

}  // namespace tidewell::restapi::operations::health
