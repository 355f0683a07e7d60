/*
 * Fills the process-wide Config record at start-up. Initialize gathers the environment, the
 * program's name and the working directory into a LoaderInputs, hands it to Load and moves the
 * result into Config; on failure it ends the process instead of returning. SecretKafkaProperty
 * tells printing code which librdkafka values to hide.
 */
#include "config/config.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "config/loader.hpp"

extern char** environ;

namespace tidewell::config {

ConfigRecord Config;

namespace {

// The first command-line word of this process.
std::string programName() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // emplace keeps the first entry when a name occurs twice.
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

}  // namespace

bool SecretKafkaProperty(std::string_view name) {
  static constexpr std::string_view kSecrets[] = {
      "sasl.password", "ssl.key.password", "sasl.oauthbearer.client.secret",
      "ssl.keystore.password", "ssl.key.pem"};
  for (std::string_view secret : kSecrets)
    if (name == secret) return true;
  return false;
}

void Initialize() {
  LoaderInputs inputs;
  inputs.environment = processEnvironment();
  inputs.programName = programName();
  std::error_code ec;
  inputs.workingDirectory = std::filesystem::current_path(ec);
  if (ec) inputs.workingDirectory = ".";
  auto loaded = Load(inputs);
  if (!loaded) {
    std::fflush(stdout);
    std::fputs("panic: Unable to read configurations\n", stderr);
    std::fflush(stderr);
    // _Exit runs no static destructors or atexit handlers and need not flush streams, hence the
    // explicit flushes before it.
    std::_Exit(2);
  }
  Config = std::move(*loaded);
}

}  // namespace tidewell::config
