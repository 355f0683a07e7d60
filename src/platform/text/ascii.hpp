// ASCII case folding for protocol text (header names, methods, keywords, hosts): only
// A-Z and a-z change, whatever the locale; every other byte stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace tidewell::platform::text {

constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);
bool HasUpper(std::string_view text);
// Equal after folding both sides to lower case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace tidewell::platform::text
