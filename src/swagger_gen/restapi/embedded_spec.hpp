// The API document the service carries: OpenAPI 2.0 JSON text, as written and in its
// flattened form (the two hold identical bytes). Ready before main runs.
#pragma once

#include <string>
#include <string_view>

namespace tidewell::restapi {

extern const std::string_view SwaggerJSON;
extern const std::string_view FlatSwaggerJSON;

// The document when the notification operations need a caller: both require a scheme,
// hasRole (signed tokens) and, with API keys on, a "bearer" scheme declared beside it
// (the Authorization header). Neither on: SwaggerJSON unchanged.
std::string SecuredSwaggerJSON(bool apiKeys, bool tokens);

}  // namespace tidewell::restapi
