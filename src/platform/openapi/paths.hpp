// Request paths: cleaning for route lookup and percent-decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidewell::platform::openapi {

// Repeated slashes collapsed, "." and ".." resolved (never above the root), trailing
// slash removed; always rooted ("/" for the root).
std::string CleanPath(std::string_view path);

// Percent-escapes decoded; nullopt when an escape is malformed.
std::optional<std::string> DecodePath(std::string_view escaped);

// Upper-cased ASCII.
std::string UpperMethod(std::string_view method);

}  // namespace tidewell::platform::openapi
