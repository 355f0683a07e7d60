/*
 * Checks that ToLower, ToUpper, HasUpper and EqualsIgnoreCase treat only A to Z and a to z as
 * letters and leave other bytes alone, through tables of inputs and expected results.
 */
#include "platform/text/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tidewell::platform::text {
namespace {

// The neighbours of the letter ranges ('@' '[' '`' '{') and bytes above 0x7F must not
// move: a fold by "| 0x20" or a locale-aware one would change them.
TEST(Ascii, FoldsOnlyAsciiLetters) {
  // Holds std::string so that a row can carry a NUL byte, past which folding must go on.
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Content-Length", "content-length", "CONTENT-LENGTH"},
      {"AZaz09", "azaz09", "AZAZ09"},
      {"@[`{", "@[`{", "@[`{"},
      {"\xc4\xe4\xff", "\xc4\xe4\xff", "\xc4\xe4\xff"},
      {std::string("A\0b", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
    // HasUpper must be true exactly when lowering changes the text: true for "AZaz09", false for
    // "@[`{".
    EXPECT_EQ(HasUpper(c.in), c.in != c.lower) << c.in;
  }
}

TEST(Ascii, ComparesIgnoringCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // '@' and '`' differ only in bit 0x20, as 'A' and 'a' do, but are not letters.
  const Case cases[] = {
      {"", "", true},           {"Content-Type", "content-type", true},
      {"HOST", "host", true},   {"host", "hosts", false},
      {"hosts", "host", false}, {"host", "h0st", false},
      {"@", "`", false},        {"[", "{", false},
      {"\xc4", "\xe4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace tidewell::platform::text
