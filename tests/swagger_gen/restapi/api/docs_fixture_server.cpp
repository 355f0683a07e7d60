// A stand-in for the service binary in the browser test: serves the registry's request
// chain (Swagger UI page, document, not-implemented operations) over plain HTTP on
// 127.0.0.1:<free port>, announces the address on standard error like the service does,
// and runs until SIGTERM or SIGINT. Command-line arguments are ignored.
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "swagger_gen/restapi/api/served_api_fixture.hpp"

int main() {
  using namespace tidewell;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the pool threads start

  testing::ServedApi::Options options;
  options.prepare = [](auto& api) { api.UseSwaggerUI(); };
  std::unique_ptr<testing::ServedApi> served;
  try {
    served = std::make_unique<testing::ServedApi>(std::move(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "Serving Tidewell at http://127.0.0.1:%u\n", served->Server().Port());
  std::fflush(stderr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
