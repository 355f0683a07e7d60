#include "platform/flags/values.hpp"

#include <array>
#include <limits>

#include "platform/text/ascii.hpp"

namespace tidewell::platform::flags {
namespace {

using Wide = unsigned __int128;
constexpr Wide kInt64Max = static_cast<Wide>(std::numeric_limits<std::int64_t>::max());

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Reads a run of digits into value (saturating above kInt64Max + 1); returns the count read.
std::size_t readDigits(std::string_view text, std::size_t pos, Wide& value) {
  std::size_t start = pos;
  while (pos < text.size() && isDigit(text[pos])) {
    // Growth stops once the value passes 2^63, so a very long run cannot wrap 128 bits, yet the
    // result still fails the callers' range checks. Later digits are consumed and counted all the
    // same.
    if (value <= kInt64Max + 1) value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
  }
  return pos - start;
}

// A decimal number "digits[.digits]": the whole part (as readDigits), the fraction as
// fraction / scale (digits beyond 18 are dropped, below a nanosecond for durations) and the
// count of digits on each side.
struct Decimal {
  Wide whole = 0;
  Wide fraction = 0;
  // Starts at 1 so that a number without a fraction adds 0 / 1 = 0.
  Wide scale = 1;
  std::size_t wholeDigits = 0;
  std::size_t fractionDigits = 0;
};

// Reads a decimal number at pos and moves pos past it.
Decimal readDecimal(std::string_view text, std::size_t& pos) {
  Decimal d;
  d.wholeDigits = readDigits(text, pos, d.whole);
  pos += d.wholeDigits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && isDigit(text[pos])) {
      // Each kept digit multiplies scale by ten: "1.25" gives whole 1, fraction 25, scale 100.
      if (d.scale < static_cast<Wide>(1e18)) {
        d.fraction = d.fraction * 10 + static_cast<unsigned>(text[pos] - '0');
        d.scale *= 10;
      }
      ++pos;
      ++d.fractionDigits;
    }
  }
  return d;
}

struct DurationUnit {
  std::string_view name;
  std::int64_t nanos;
};

constexpr std::array<DurationUnit, 8> kDurationUnits{{
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // micro sign
    {"\xCE\xBCs", 1000},  // Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60LL * 1000000000},
    {"h", 3600LL * 1000000000},
}};

}  // namespace

std::expected<std::int64_t, tidewell::Error> ParseInt64(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  Wide value = 0;
  std::size_t digits = readDigits(text, pos, value);
  if (digits == 0 || pos + digits != text.size())
    return tidewell::Fail("parsing " + quoted(text) + ": invalid syntax");
  if (value > kInt64Max + (negative ? 1 : 0))
    return tidewell::Fail("parsing " + quoted(text) + ": value out of range");
  if (negative) return static_cast<std::int64_t>(-static_cast<__int128>(value));
  return static_cast<std::int64_t>(value);
}

std::expected<std::chrono::nanoseconds, tidewell::Error> ParseDuration(std::string_view text) {
  auto invalid = [&] { return tidewell::Fail("invalid duration " + quoted(text)); };
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  if (text.substr(pos) == "0") return std::chrono::nanoseconds{0};
  if (pos == text.size()) return invalid();

  Wide total = 0;
  const Wide limit = kInt64Max + (negative ? 1 : 0);
  while (pos < text.size()) {
    const auto [whole, fraction, scale, wholeDigits, fractionDigits] = readDecimal(text, pos);
    if (wholeDigits == 0 && fractionDigits == 0) return invalid();
    std::size_t unitStart = pos;
    while (pos < text.size() && text[pos] != '.' && !isDigit(text[pos])) ++pos;
    std::string_view unitName = text.substr(unitStart, pos - unitStart);
    if (unitName.empty()) return tidewell::Fail("missing unit in duration " + quoted(text));
    const DurationUnit* unit = nullptr;
    for (const auto& u : kDurationUnits)
      if (u.name == unitName) unit = &u;
    if (unit == nullptr)
      return tidewell::Fail("unknown unit " + quoted(unitName) + " in duration " + quoted(text));
    if (whole > limit) return invalid();
    Wide part = whole * static_cast<Wide>(unit->nanos) + fraction * unit->nanos / scale;
    total += part;
    if (total > limit) return invalid();
  }
  if (negative)
    return std::chrono::nanoseconds{static_cast<std::int64_t>(-static_cast<__int128>(total))};
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  using namespace std::chrono;
  // The cast truncates toward zero, so less than a millisecond either way prints as "0s". It also
  // shrinks the range enough that negating ms cannot overflow.
  std::int64_t ms = duration_cast<milliseconds>(duration).count();
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms == 0) return "0s";
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  std::string seconds = std::to_string(ms / 1000 % 60);
  if (std::int64_t fraction = ms % 1000) {
    // Adding 1000 keeps leading zeros: 50 ms goes from "1050" to "050" to "05". The fraction is
    // not zero here, so trimming stops before the string is empty.
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    seconds += "." + digits;
  }
  std::string out = sign;
  if (ms >= 3'600'000) out += std::to_string(ms / 3'600'000) + "h";
  if (ms >= 60'000) out += std::to_string(ms / 60'000 % 60) + "m";
  return out + seconds + "s";
}

std::expected<std::int64_t, tidewell::Error> ParseByteSize(std::string_view text) {
  auto invalid = [&] { return tidewell::Fail("invalid size: '" + std::string(text) + "'"); };
  std::size_t pos = 0;
  const auto [whole, fraction, scale, wholeDigits, fractionDigits] = readDecimal(text, pos);
  if (wholeDigits == 0 && fractionDigits == 0) return invalid();
  if (pos < text.size() && text[pos] == ' ') ++pos;
  Wide multiplier = 1;
  if (pos < text.size()) {
    switch (platform::text::ToLower(text[pos])) {
      case 'k':
        multiplier = 1000;
        break;
      case 'm':
        multiplier = 1000000;
        break;
      case 'g':
        multiplier = 1000000000;
        break;
      case 't':
        multiplier = 1000000000000;
        break;
      case 'p':
        multiplier = 1000000000000000;
        break;
      default:
        multiplier = 0;
    }
    if (multiplier != 0)
      ++pos;
    else
      multiplier = 1;
  }
  if (pos < text.size() && (text[pos] == 'i' || text[pos] == 'I')) ++pos;
  if (pos < text.size() && (text[pos] == 'b' || text[pos] == 'B')) ++pos;
  if (pos != text.size()) return invalid();
  if (whole > kInt64Max) return invalid();
  Wide bytes = whole * multiplier + fraction * multiplier / scale;
  if (bytes > kInt64Max) return invalid();
  return static_cast<std::int64_t>(bytes);
}

}  // namespace tidewell::platform::flags
