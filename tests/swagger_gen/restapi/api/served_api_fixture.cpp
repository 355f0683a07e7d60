/*
 * Turns the embedded API document into a registry and puts a loopback listener in front of it,
 * failing with an exception if the document does not load.
 */
#include "swagger_gen/restapi/api/served_api_fixture.hpp"

#include <stdexcept>
#include <utility>

#include "platform/openapi/document.hpp"
#include "swagger_gen/restapi/embedded_spec.hpp"

namespace tidewell::testing {

std::unique_ptr<restapi::operations::TidewellAPI> NewApi() {
  auto doc = platform::openapi::LoadEmbedded(restapi::SwaggerJSON, restapi::FlatSwaggerJSON);
  if (!doc) throw std::runtime_error(doc.error().message);
  return restapi::operations::NewTidewellAPI(std::move(*doc));
}

ServedApi::ServedApi(Options options) : api_(NewApi()) {
  // Runs before the handler is made, so the handler is built from the prepared registry.
  if (options.prepare) options.prepare(*api_);
  server_ =
      std::make_unique<ApiServer>(options.serve ? options.serve(*api_) : api_->Serve(nullptr));
}

}  // namespace tidewell::testing
