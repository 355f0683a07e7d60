// The API document the service carries: OpenAPI 2.0 JSON text, as written and in its
// flattened form (the two hold identical bytes). Ready before main runs.
#pragma once

#include <string_view>

namespace tidewell::restapi {

extern const std::string_view SwaggerJSON;
extern const std::string_view FlatSwaggerJSON;

}  // namespace tidewell::restapi
