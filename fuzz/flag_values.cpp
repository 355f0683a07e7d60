// The option values: integers, durations and byte sizes, checked against readings of their
// own. The input is two texts separated by a NUL byte. An integer agrees with
// std::from_chars; a duration is the sum of its parts, whatever the split, and its
// negation with a minus sign; a byte size equals the integer read after moving the decimal
// point by its unit's exponent.
#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "platform/flags/values.hpp"

namespace flags = tidewell::platform::flags;
using std::chrono::nanoseconds;

namespace {

void checkInt64(std::string_view text) {
  const auto v = flags::ParseInt64(text);
  std::string_view digits = text;
  if (digits.starts_with('+') && !digits.substr(1).starts_with('-')) digits.remove_prefix(1);
  std::int64_t want = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want);
  const bool ok = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  FUZZ_CHECK(v.has_value() == ok);
  if (ok) FUZZ_CHECK(*v == want);
}

bool hasSign(std::string_view text) { return text.starts_with('+') || text.starts_with('-'); }

void checkDuration(std::string_view a, std::string_view b) {
  const auto da = flags::ParseDuration(a);
  if (!da) {
    FUZZ_CHECK(!da.error().message.empty());
    return;
  }
  // The same count of nanoseconds, written plainly.
  FUZZ_CHECK(flags::ParseDuration(std::to_string(da->count()) + "ns") == *da);
  if (!hasSign(a)) {
    const auto negative = flags::ParseDuration("-" + std::string(a));
    FUZZ_CHECK(negative.has_value() && *negative == -*da);
  }
  // "1m30s" is "1m" and "30s": the sum of two unsigned durations, when it fits.
  const auto db = flags::ParseDuration(b);
  if (!db || hasSign(a) || hasSign(b) || b == "0") return;
  const auto joined = flags::ParseDuration(std::string(a) + std::string(b));
  const auto max = std::numeric_limits<std::int64_t>::max();
  if (da->count() <= max - db->count()) {
    FUZZ_CHECK(joined.has_value() && *joined == *da + *db);
  } else {
    FUZZ_CHECK(!joined.has_value());
  }
}

// The whole bytes of "<number><unit>", by moving the decimal point of the number's text;
// nullopt when the text is no byte size or the count does not fit 63 bits.
std::optional<std::int64_t> expectedByteSize(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  const std::string_view number = text.substr(0, n);
  const auto point = number.find('.');
  if (number.empty() || number == "." ||
      (point != std::string_view::npos && number.find('.', point + 1) != std::string_view::npos))
    return std::nullopt;
  std::string_view unit = text.substr(n);
  if (unit.starts_with(' ')) unit.remove_prefix(1);
  std::size_t exponent = 0;
  if (!unit.empty()) {
    const char c = unit.front() >= 'A' && unit.front() <= 'Z' ? unit.front() + 32 : unit.front();
    if (const auto at = std::string_view("kmgtp").find(c); at != std::string_view::npos) {
      exponent = 3 * (at + 1);
      unit.remove_prefix(1);
    }
  }
  if (unit.starts_with('i') || unit.starts_with('I')) unit.remove_prefix(1);
  if (unit.starts_with('b') || unit.starts_with('B')) unit.remove_prefix(1);
  if (!unit.empty()) return std::nullopt;
  std::string whole(number.substr(0, point));
  std::string fraction(point == std::string_view::npos ? "" : number.substr(point + 1));
  fraction.resize(std::max(fraction.size(), exponent), '0');
  whole += fraction.substr(0, exponent);
  const auto first = whole.find_first_not_of('0');
  const auto bytes = flags::ParseInt64(first == std::string::npos ? "0" : whole.substr(first));
  if (!bytes) return std::nullopt;
  return *bytes;
}

void checkByteSize(std::string_view text) {
  const auto v = flags::ParseByteSize(text);
  const auto want = expectedByteSize(text);
  FUZZ_CHECK(v.has_value() == want.has_value());
  if (v) FUZZ_CHECK(*v == *want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [a, b] = tidewell::fuzz::TwoTexts(data, size);
  checkInt64(a);
  checkDuration(a, b);
  checkByteSize(a);
  return 0;
}
