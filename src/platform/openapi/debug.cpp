/*
 * Decides whether tracing is on and writes trace lines to standard error. The Debugf template asks
 * DebugEnabled first; that reads the environment on its first call and keeps the answer for the
 * life of the process. DebugLine then builds the whole line and hands it over in one write.
 */
#include "platform/openapi/debug.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/openapi/errors.hpp"

namespace tidewell::platform::openapi {

bool DebugValueEnables(const char* value) {
  return value != nullptr && std::strcmp(value, "") != 0 && std::strcmp(value, "false") != 0 &&
         std::strcmp(value, "0") != 0;
}

bool DebugEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("SWAGGER_DEBUG");
    // An empty SWAGGER_DEBUG counts as unset and gives way to DEBUG, while "false" is kept and
    // turns tracing off whatever DEBUG says.
    if (v == nullptr || *v == '\0') v = std::getenv("DEBUG");
    return DebugValueEnables(v);
  }();
  return enabled;
}

void DebugLine(std::string_view format, const std::vector<std::string>& args) {
  std::string line;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      line += format[i];
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      line += '%';
      continue;
    }
    std::string arg = next < args.size() ? args[next] : std::string("%!") + verb + "(MISSING)";
    ++next;
    // next is already one past the argument used, so the <= holds just when that argument existed;
    // a MISSING marker stays unquoted.
    line += verb == 'q' && next <= args.size() ? QuoteText(arg) : arg;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tidewell::platform::openapi
