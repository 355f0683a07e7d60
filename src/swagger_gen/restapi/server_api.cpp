// The parts of the server record that reach into the API registry.
#include "swagger_gen/restapi/configure_tidewell.hpp"
#include "swagger_gen/restapi/operations/tidewell_api.hpp"
#include "swagger_gen/restapi/server.hpp"

namespace tidewell::restapi {

namespace {

// The hooks read the registry when they run, so later changes to it count.
ApiHooks hooksFor(operations::TidewellAPI* api) {
  if (!api) return {};
  ApiHooks h;
  h.logger = [api](std::string_view format, const std::vector<std::string>& args) {
    if (api->Logger)
      api->Logger(format, args);
    else
      log::StdPrint(log::Format(format, args));
  };
  h.preServerShutdown = [api] {
    if (api->PreServerShutdown) api->PreServerShutdown();
  };
  h.serverShutdown = [api] {
    if (api->ServerShutdown) api->ServerShutdown();
  };
  h.defaultHandler = [api] { return api->Serve(nullptr); };
  return h;
}

}  // namespace

std::unique_ptr<Server> NewServer(operations::TidewellAPI* api) {
  auto s = std::make_unique<Server>();
  s->api = api;
  s->apiHooks_ = hooksFor(api);
  return s;
}

void Server::ConfigureAPI() {
  if (api) handler = configureAPI(*api);
}

void Server::SetAPI(operations::TidewellAPI* registry) {
  if (!registry) {
    api = nullptr;
    handler = nullptr;
    apiHooks_ = {};
    return;
  }
  api = registry;
  apiHooks_ = hooksFor(registry);
  handler = configureAPI(*registry);
}

}  // namespace tidewell::restapi
