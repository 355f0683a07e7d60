/*
 * Checks the three value syntaxes behind the flags: signed integers, durations and byte sizes.
 * Each test runs a table of accepted texts with their exact results, then a list of texts that
 * must be refused, and finally compares an error message in full.
 */
#include "platform/flags/values.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tidewell::platform::flags {
namespace {

using std::chrono::nanoseconds;

TEST(Int64Syntax, AcceptsSignedDecimalsThatFit) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // The last two rows are the ends of the 64-bit range; the refused list below holds the numbers
  // one past each of them.
  const Case ok[] = {{"0", 0},
                     {"8080", 8080},
                     {"-1", -1},
                     {"+7", 7},
                     {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                     {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}};
  for (const auto& c : ok) {
    auto v = ParseInt64(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.want) << c.text;
  }
  for (const char* bad : {"", "-", "abc", "12a", " 1", "1.0", "0x10", "9223372036854775808",
                          "-9223372036854775809", "99999999999999999999999"})
    EXPECT_FALSE(ParseInt64(bad)) << bad;
  EXPECT_EQ(ParseInt64("abc").error().message, "parsing \"abc\": invalid syntax");
  // All digits are valid here, so the message names the range and not the syntax.
  EXPECT_EQ(ParseInt64("9223372036854775808").error().message,
            "parsing \"9223372036854775808\": value out of range");
}

TEST(DurationSyntax, ReadsUnitsFractionsAndSigns) {
  struct Case {
    const char* text;
    std::int64_t nanos;
  };
  // Parts add up: 1h2m3s is 3,723 s, followed by 4 ms, 5 us and 6 ns. The two escaped spellings
  // are the micro sign and the Greek mu in UTF-8. Digits finer than a nanosecond are dropped, as
  // in 1.0000000001s.
  const Case ok[] = {
      {"0", 0},
      {"-0", 0},
      {"10s", 10'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"-1s", -1'000'000'000},
      {"+2m", 120'000'000'000},
      {"3m", 180'000'000'000},
      {"15ns", 15},
      {"7us", 7'000},
      {"7\xC2\xB5s", 7'000},
      {"7\xCE\xBCs", 7'000},
      {"250ms", 250'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"0s", 0},
      {"1.0000000001s", 1'000'000'000},
      {"2562047h47m16.854775807s", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : ok) {
    auto v = ParseDuration(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->count(), c.nanos) << c.text;
  }
  // A number needs a unit unless it is 0. The text with .854775808s is one nanosecond past the
  // largest value.
  for (const char* bad : {"", "10", "-", "s", "1x", "1sec", "1.5", ".s", "1 s", "1s ", "1s2",
                          "--1s", "2562047h47m16.854775808s", "99999999999999999999h"})
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  EXPECT_EQ(ParseDuration("10").error().message, "missing unit in duration \"10\"");
}

TEST(ByteSizeSyntax, UsesDecimalPowersAndTruncates) {
  struct Case {
    const char* text;
    std::int64_t bytes;
  };
  // KiB and KB both mean 1,000, and case does not matter. Fractions are cut after scaling: 0.0015k
  // is 1.5 bytes and gives 1.
  const Case ok[] = {
      {"0", 0},
      {"1", 1},
      {"1MiB", 1'000'000},
      {"1 MB", 1'000'000},
      {"2KiB", 2'000},
      {"512KB", 512'000},
      {"512kb", 512'000},
      {"1.5m", 1'500'000},
      {"1.5", 1},
      {"3g", 3'000'000'000},
      {"1T", 1'000'000'000'000},
      {"2PiB", 2'000'000'000'000'000},
      {"10b", 10},
      {"10i", 10},
      {"0.0015k", 1},
  };
  for (const auto& c : ok) {
    auto v = ParseByteSize(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.bytes) << c.text;
  }
  // One blank before the unit is accepted, two are not. 9999999999p is well-formed but would be
  // about 10^25 bytes, beyond 64 bits.
  for (const char* bad : {"", "big", "1  MB", "-1", "1MBs", "1x", "MB", ". k", "1EiB", "1M B",
                          "9999999999p", "99999999999999999999"})
    EXPECT_FALSE(ParseByteSize(bad)) << bad;
  EXPECT_EQ(ParseByteSize("big").error().message, "invalid size: 'big'");
}

}  // namespace
}  // namespace tidewell::platform::flags
