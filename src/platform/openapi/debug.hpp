// The routing trace: lines on standard error when SWAGGER_DEBUG (or else DEBUG) is set
// to anything but "", "false" and "0" at start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tidewell::platform::openapi {

bool DebugEnabled();
// Fills the placeholders as log::Format does and writes the line with a newline.
void DebugLine(std::string_view format, const std::vector<std::string>& args);

template <class... A>
void Debugf(std::string_view format, const A&... args) {
  if (DebugEnabled()) DebugLine(format, std::vector<std::string>{std::string(args)...});
}

// The switch's rule, for a given value of the variable (nullptr: unset).
bool DebugValueEnables(const char* value);

}  // namespace tidewell::platform::openapi
