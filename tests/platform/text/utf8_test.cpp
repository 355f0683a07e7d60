#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tidewell::platform::text {
namespace {

// The edges of each sequence length, and the forms a lax reader would let through.
TEST(Utf8, SequenceLengthAtTheEdges) {
  struct Case {
    std::string bytes;
    std::size_t length;
    char32_t codePoint;  // checked when length > 0
  };
  const Case cases[] = {
      {std::string("\0", 1), 1, 0},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xe2\x80\xa8 tail", 3, 0x2028},
      {"\x80", 0, 0},              // continuation byte alone
      {"\xc0\x80", 0, 0},          // overlong NUL
      {"\xc1\xbf", 0, 0},          // overlong 0x7F
      {"\xe0\x9f\xbf", 0, 0},      // overlong 0x7FF
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong 0xFFFF
      {"\xed\xa0\x80", 0, 0},      // surrogate D800
      {"\xed\xbf\xbf", 0, 0},      // surrogate DFFF
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", 0, 0},
      {"\xe2\x82", 0, 0},      // truncated
      {"\xe2\x28\xa1", 0, 0},  // bad continuation
  };
  for (const auto& c : cases) {
    char32_t cp = 0xFFFFFFFF;
    EXPECT_EQ(Utf8SequenceLength(c.bytes, 0, &cp), c.length) << testing::PrintToString(c.bytes);
    if (c.length > 0) EXPECT_EQ(cp, c.codePoint) << testing::PrintToString(c.bytes);
    EXPECT_EQ(Utf8SequenceLength(c.bytes, 0), c.length);
  }
  // Read from the middle of a text, as the writers do.
  EXPECT_EQ(Utf8SequenceLength("ab\xc3\xa9", 2), 2u);
}

// A prefix never ends inside a sequence: it stops before the sequence that would not fit.
TEST(Utf8, PrefixLengthStopsBetweenCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::size_t length;
  };
  const Case cases[] = {
      {"abc", 5, 3},
      {"abc", 3, 3},
      {"abc", 2, 2},
      {"a\xe2\x82\xac", 3, 1},  // "a€": the euro sign does not fit
      {"a\xe2\x82\xac", 4, 4},
      {"\xe2\x82\xac\xe2\x82\xac", 5, 3},
      {"\xe2\x82\xac", 2, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8PrefixLength(c.text, c.limit), c.length)
        << testing::PrintToString(c.text) << " " << c.limit;
  }
}

}  // namespace
}  // namespace tidewell::platform::text
