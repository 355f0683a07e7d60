#include "swagger_gen/restapi/configure_tidewell.hpp"

#include "pkg/handlers/handler.hpp"
#include "platform/openapi/codecs.hpp"
#include "platform/openapi/error_writer.hpp"

namespace tidewell::restapi {

platform::http::Handler setupMiddlewares(platform::http::Handler handler) { return handler; }

platform::http::Handler configureAPI(operations::TidewellAPI& api) {
  api.ServeError = platform::openapi::ServeError;
  api.UseSwaggerUI();
  api.JSONConsumer = platform::openapi::JSONConsumer();
  api.JSONProducer = platform::openapi::JSONProducer();
  handlers::SetupHandlers(api);
  api.PreServerShutdown = [] {};
  api.ServerShutdown = [] {};
  return api.Serve(setupMiddlewares);
}

}  // namespace tidewell::restapi
