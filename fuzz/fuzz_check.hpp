// The check of a fuzz target: a property that does not hold stops the run with its text,
// which libFuzzer reports as a crash and keeps the input of.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#define FUZZ_CHECK(condition)                                                                      \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

namespace tidewell::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Cuts the text at the first occurrence of `separator`: the part before it is returned,
// the rest (after it) stays in `text`; without one, all of it is returned.
inline std::string_view TakeUntil(std::string_view& text, char separator) {
  const auto at = text.find(separator);
  const std::string_view head = text.substr(0, at);
  text = at == std::string_view::npos ? std::string_view{} : text.substr(at + 1);
  return head;
}

// The input as two texts: before and after its first NUL byte.
inline std::pair<std::string_view, std::string_view> TwoTexts(const std::uint8_t* data,
                                                              std::size_t size) {
  std::string_view rest = AsText(data, size);
  const std::string_view first = TakeUntil(rest, '\0');
  return {first, rest};
}

}  // namespace tidewell::fuzz
