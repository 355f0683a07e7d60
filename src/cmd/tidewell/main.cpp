// The service's entry: the start-up sequence, in its fixed order, on the main thread.
#include <any>
#include <boost/asio/bind_executor.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <span>

#include "config/config.hpp"
#include "pkg/consumers/configure_consumers.hpp"
#include "pkg/idempotency/guard.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/services/delivery_retry.hpp"
#include "platform/flags/flags.hpp"
#include "platform/log/log.hpp"
#include "platform/openapi/document.hpp"
#include "platform/runtime/io_pool.hpp"
#include "swagger_gen/restapi/configure_tidewell.hpp"
#include "swagger_gen/restapi/embedded_spec.hpp"
#include "swagger_gen/restapi/operations/tidewell_api.hpp"
#include "swagger_gen/restapi/server.hpp"
#include "swagger_gen/restapi/server_flags.hpp"

namespace restapi = tidewell::restapi;
namespace twlog = tidewell::log;

namespace {

// Ends the process with the status, without running static destructors: the queue
// intake and the pool threads may still be running and are cut off where they are.
[[noreturn]] void endProcess(int status) {
  twlog::FlushAllThreads();  // the pool threads' gathered log lines
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // A configuration that cannot be loaded ends the process here with status 2.
  tidewell::config::Initialize();
  // Metrics are recorded only for an operations endpoint, and from before the intake starts.
  if (!tidewell::config::Config.Metrics.Listen.empty()) tidewell::metrics::Enable();
  // Keys are checked from the first request or message on.
  if (auto guarded = tidewell::idempotency::Configure(); !guarded)
    twlog::Fatalf("%s", guarded.error().message);

  // The queue intake runs beside everything that follows (when enabled); Kafka properties
  // it cannot take stop the start here.
  if (auto started = tidewell::consumers::Init(); !started)
    twlog::Fatalf("%s", started.error().message);

  // With callers to check, the served document says which operations need one.
  const auto& auth = tidewell::config::Config.Auth;
  const bool secured = !auth.ApiKeys.empty() || auth.Jwt;
  const std::string securedDocument =
      secured ? restapi::SecuredSwaggerJSON(!auth.ApiKeys.empty(), auth.Jwt) : std::string();
  auto document = secured
                      ? tidewell::platform::openapi::LoadEmbedded(securedDocument, securedDocument)
                      : tidewell::platform::openapi::LoadEmbedded(restapi::SwaggerJSON,
                                                                  restapi::FlatSwaggerJSON);
  if (!document) twlog::Fatalf("%s", document.error().message);

  auto api = restapi::operations::NewTidewellAPI(std::move(*document));
  auto server = restapi::NewServer(api.get());

  // The option parser covers the server's options and the registry's extra groups.
  auto parser = restapi::NewParser(*server, argc > 0 ? argv[0] : "tidewell");
  for (auto& extra : api->CommandLineOptionsGroups) {
    auto* group = std::any_cast<tidewell::platform::flags::Group>(&extra.Options);
    if (group == nullptr)
      twlog::Fatalf("%s", "invalid command-line option group: " + extra.ShortDescription);
    if (auto added = parser.AddGroup(std::move(*group)); !added)
      twlog::Fatalf("%s", added.error().message);
  }

  // The command line: help ends with status 0, any other error with 1; the parser has
  // printed its message.
  std::span<char* const> words(argv, static_cast<std::size_t>(argc));
  auto parsed = restapi::Parse(parser, words.empty() ? words : words.subspan(1));
  if (parsed.status != restapi::ParseStatus::Ok) endProcess(parsed.ExitCode());

  // The queue intake stops with the server: once the shutdown fires it reads no more and
  // has the same grace period to end its deliveries, commit them and leave the group.
  // Retry waits that end within the grace period go on; the others end at once, and their
  // messages are left to be read again after the restart. The intake is told first, so that
  // a delivery whose wait is cut never finds it still reading.
  const auto stopIntake = [&server = *server] {
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(server.GracefulTimeout);
    tidewell::consumers::Stop(deadline);
    tidewell::services::StopRetryWaits(deadline);
  };
  server->shutdown->AsyncWait(
      boost::asio::bind_executor(tidewell::platform::NextIoContext(), stopIntake));

  server->ConfigureAPI();
  restapi::configureOperations(*server);
  // A token key that cannot be used ends the start with status 1, naming its setting.
  if (auto checked = restapi::configureAuth(*server, api->Context()->Spec().BasePath()); !checked)
    twlog::Fatalf("%s", checked.error().message);
  if (auto served = server->Serve(); !served) twlog::Fatalf("%s", served.error().message);
  stopIntake();  // should the waiter not have run yet; only the first request counts
  tidewell::consumers::WaitStopped();

  // A normal end: the shutdown request scheduled since the server record was made runs
  // (it does nothing after a completed shutdown), then the process ends with status 0.
  server->Shutdown();
  endProcess(0);
}
