// The service's entry: the start-up sequence, in its fixed order, on the main thread.
#include <span>

#include "config/config.hpp"
#include "swagger_gen/restapi/server.hpp"
#include "swagger_gen/restapi/server_flags.hpp"

namespace restapi = tidewell::restapi;

int main(int argc, char** argv) {
  // 1. Configuration. A failure ends the process here with status 2.
  tidewell::config::Initialize();

  // 2. TODO(integration): start the queue intake (its Init runs the intake task when
  //    Config.Kafka.Enable is true; it returns at once and never fails).

  // 3. TODO(integration): load the API document from restapi::SwaggerJSON and
  //    restapi::FlatSwaggerJSON (swagger_gen/restapi/embedded_spec.hpp) with the OpenAPI
  //    runtime's embedded loader; a parse error is log::Fatalf("%s", error).

  // 4. TODO(integration): build the registry with NewTidewellAPI from the document.

  // 5. The server record. TODO(integration): create it with NewServer(api) instead, and
  //    schedule its Shutdown() for when main returns.
  restapi::Server server;

  // 6. The option parser over the server's options. TODO(integration): add each group of
  //    the registry's CommandLineOptionsGroups with parser.AddGroup; a refused group is
  //    log::Fatalf with the parser's message.
  auto parser = restapi::NewParser(server, argc > 0 ? argv[0] : "tidewell");

  // 7. The command line: help ends with status 0, any other error with 1; the parser has
  //    printed its message.
  std::span<char* const> words(argv, static_cast<std::size_t>(argc));
  auto parsed = restapi::Parse(parser, words.empty() ? words : words.subspan(1));
  if (parsed.status != restapi::ParseStatus::Ok) return parsed.ExitCode();

  // 8. TODO(integration): server.ConfigureAPI() wires the handlers into the registry.

  // 9. TODO(integration): if (auto error = server.Serve()) log::Fatalf("%s", *error);

  // 10. Serving has ended after a shutdown.
  return 0;
}
