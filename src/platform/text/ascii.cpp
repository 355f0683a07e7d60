/*
 * Folds or tests whole strings by applying the header's per-character functions byte by byte, so
 * bytes from 0x80 up pass unchanged and a folded string is as long as its input.
 */
#include "platform/text/ascii.hpp"

#include <algorithm>

namespace tidewell::platform::text {

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLower(c);
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToUpper(c);
  return out;
}

bool HasUpper(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return IsUpper(c); });
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ToLower(x) == ToLower(y); });
}

}  // namespace tidewell::platform::text
