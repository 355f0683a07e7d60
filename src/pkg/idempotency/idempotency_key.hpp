// The rules of an idempotency key: what a caller may send, and the digest that tells two
// request bodies apart.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace tidewell::idempotency {

inline constexpr std::size_t kMaxKeyLength = 255;

// The key of a header value: 1 to 255 visible ASCII characters, bare or in double quotes
// ("abc" and abc are the same key). Fails with the reason for anything else.
std::expected<std::string, Error> ParseKey(std::string_view value);

// SHA-256 of the body, in hexadecimal.
std::string BodyDigest(std::string_view body);

using Sha256Bytes = std::array<unsigned char, 32>;
Sha256Bytes Sha256(std::string_view data);
// Lower-case hexadecimal, two digits a byte.
std::string Hex(const Sha256Bytes& bytes);

}  // namespace tidewell::idempotency
