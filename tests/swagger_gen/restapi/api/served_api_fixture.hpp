// Test fixture for the REST API registry: the embedded document loaded, a registry made
// over it, and that registry served on loopback by an ApiServer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"
#include "swagger_gen/restapi/api/api_fixture.hpp"
#include "swagger_gen/restapi/operations/tidewell_api.hpp"

namespace tidewell::testing {

// A registry with the defaults over the embedded document; throws std::runtime_error with
// the loader's message when the document does not load (a test reports that as its failure).
std::unique_ptr<restapi::operations::TidewellAPI> NewApi();

class ServedApi {
 public:
  struct Options {
    // Runs on the fresh registry before it is served: handlers, codecs, middlewares, the
    // documentation page.
    std::function<void(restapi::operations::TidewellAPI&)> prepare;
    // Makes the served handler from the registry (restapi::configureAPI for the wired
    // service); empty serves the registry's own chain, Serve(nullptr).
    std::function<platform::http::Handler(restapi::operations::TidewellAPI&)> serve;
  };

  ServedApi() : ServedApi(Options{}) {}
  explicit ServedApi(Options options);

  restapi::operations::TidewellAPI& Api() { return *api_; }
  ApiServer& Server() { return *server_; }
  // "http://127.0.0.1:<port>" followed by the target.
  std::string Url(std::string_view target) const { return server_->Url(target); }

 private:
  // The registry outlives the listener that serves it.
  std::unique_ptr<restapi::operations::TidewellAPI> api_;
  std::unique_ptr<ApiServer> server_;
};

}  // namespace tidewell::testing
