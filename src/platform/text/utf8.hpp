// UTF-8 sequences, read one at a time by the writers that escape text (JSON, quoted log values).
#pragma once

#include <cstddef>
#include <string_view>

namespace tidewell::platform::text {

// Length of the well-formed UTF-8 sequence that starts at text[at] (1 to 4), or 0 when the
// bytes there are not one: a stray continuation byte, a truncated sequence, an overlong form,
// a surrogate or a code point above U+10FFFF. Sets codePoint when it is given and valid.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at,
                               char32_t* codePoint = nullptr);

// The length of the longest prefix of text, at most `limit` bytes, that does not end inside
// a UTF-8 sequence (it stops before a continuation byte); 0 when even the first cannot fit.
std::size_t Utf8PrefixLength(std::string_view text, std::size_t limit);

// The backslash escape that JSON strings and quoted log values both use for c (quote,
// backslash, newline, carriage return, tab), or empty when c has none of those.
constexpr std::string_view SharedBackslashEscape(char32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

}  // namespace tidewell::platform::text
