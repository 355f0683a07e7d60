/*
 * Reads the trace switch from the environment once per process and writes each trace line to
 * standard error in one call.
 */
#include "platform/openapi/debug.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log/log.hpp"

namespace tidewell::platform::openapi {

bool DebugValueEnables(const char* value) {
  return value != nullptr && std::strcmp(value, "") != 0 && std::strcmp(value, "false") != 0 &&
         std::strcmp(value, "0") != 0;
}

bool DebugEnabled() {
  // Set on the first call, so later changes to the environment are not seen. An empty
  // SWAGGER_DEBUG falls back to DEBUG, but "false" does not.
  static const bool enabled = [] {
    const char* v = std::getenv("SWAGGER_DEBUG");
    if (v == nullptr || *v == '\0') v = std::getenv("DEBUG");
    return DebugValueEnables(v);
  }();
  return enabled;
}

void DebugLine(std::string_view format, const std::vector<std::string>& args) {
  std::string line = log::Format(format, args);
  line += '\n';
  log::FlushThisThread();  // after the log lines this thread wrote before it
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tidewell::platform::openapi
