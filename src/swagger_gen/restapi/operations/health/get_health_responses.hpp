// Replies of GET /health.
#pragma once

#include "swagger_gen/restapi/operations/payload_responder.hpp"

namespace tidewell::restapi::operations::health {

// 200 with any JSON value (null when unset).
class GetHealthOK : public JsonValueResponder<GetHealthOK, 200> {};

}  // namespace tidewell::restapi::operations::health
