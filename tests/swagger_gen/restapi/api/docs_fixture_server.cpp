// A stand-in for the service binary in the browser test: serves the registry's request
// chain (Swagger UI page, document, not-implemented operations) over plain HTTP on
// 127.0.0.1:<free port>, announces the address on standard error like the service does,
// and runs until SIGTERM or SIGINT. Command-line arguments are ignored.
#include <csignal>
#include <cstdio>
#include <memory>

#include "platform/openapi/document.hpp"
#include "swagger_gen/restapi/api/api_fixture.hpp"
#include "swagger_gen/restapi/embedded_spec.hpp"
#include "swagger_gen/restapi/operations/tidewell_api.hpp"

int main() {
  using namespace tidewell;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the pool threads start

  auto doc = platform::openapi::LoadEmbedded(restapi::SwaggerJSON, restapi::FlatSwaggerJSON);
  if (!doc) {
    std::fprintf(stderr, "%s\n", doc.error().message.c_str());
    return 1;
  }
  auto api = restapi::operations::NewTidewellAPI(
      std::make_shared<const platform::openapi::Document>(std::move(*doc)));
  api->UseSwaggerUI();
  testing::ApiServer server(api->Serve(nullptr));
  std::fprintf(stderr, "Serving Tidewell at http://127.0.0.1:%u\n", server.Port());
  std::fflush(stderr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
