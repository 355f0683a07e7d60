/*
 * Decodes and measures UTF-8 with bit masks on lead and continuation bytes, keeping no state.
 */
#include "platform/text/utf8.hpp"

namespace tidewell::platform::text {

// `at` must be below text.size(): the lead byte is read before the length check.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at, char32_t* codePoint) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length;
  char32_t cp;
  if (lead < 0x80) {
    length = 1;
    cp = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  // The shortest form only, and no surrogate halves.
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // The bytes C0 80 decode to 0 with length 2; 0 is below 0x80, so they are refused as overlong.
  if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (codePoint) *codePoint = cp;
  return length;
}

std::size_t Utf8PrefixLength(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[n] is the first byte left out. For 61 E2 82 AC and limit 3, n steps back from 3 to 1,
  // where E2 starts a sequence.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace tidewell::platform::text
