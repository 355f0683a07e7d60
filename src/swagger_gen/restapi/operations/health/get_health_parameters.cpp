#include "swagger_gen/restapi/operations/health/get_health_parameters.hpp"

namespace tidewell::restapi::operations::health {

GetHealthParams NewGetHealthParams() { return GetHealthParams{}; }

std::optional<platform::openapi::ApiError> GetHealthParams::BindRequest(
    const platform::http::Request& request, const platform::openapi::MatchedRoute&) {
  HTTPRequest = &request;
  return std::nullopt;
}

}  // namespace tidewell::restapi::operations::health
