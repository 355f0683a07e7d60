// Text forms of option values: integers, durations and byte sizes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace tidewell::platform::flags {

// A signed decimal that fits 64 bits, with an optional sign.
std::expected<std::int64_t, tidewell::Error> ParseInt64(std::string_view text);

// A signed sequence of decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, ms, s, m, h): "10s", "1m30s", "1.5h", "-1s". A bare "0" needs no unit.
std::expected<std::chrono::nanoseconds, tidewell::Error> ParseDuration(std::string_view text);

// The same form back, to the millisecond: "0s", "250ms", "1.5s", "2m30s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds duration);

// A byte count in decimal units: a number with an optional fraction, an optional blank,
// an optional k/m/g/t/p (either case), an optional i and an optional b. "1MiB" is
// 1,000,000 bytes; the product is truncated to whole bytes.
std::expected<std::int64_t, tidewell::Error> ParseByteSize(std::string_view text);

}  // namespace tidewell::platform::flags
