#include "pkg/idempotency/idempotency_key.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace tidewell::idempotency {

std::expected<std::string, Error> ParseKey(std::string_view value) {
  std::string_view key = value;
  const bool quoted = key.size() >= 2 && key.front() == '"' && key.back() == '"';
  if (quoted) key = key.substr(1, key.size() - 2);
  if (key.empty() || key.size() > kMaxKeyLength)
    return Fail("Idempotency-Key must be 1 to 255 characters long");
  // In the quoted form the quote and the backslash would need escapes: neither is taken.
  auto refused = [quoted](unsigned char c) {
    return c < 0x21 || c > 0x7e || (quoted && (c == '"' || c == '\\'));
  };
  if (std::any_of(key.begin(), key.end(), refused) || (!quoted && key.front() == '"'))
    return Fail("Idempotency-Key must be visible ASCII characters, bare or in double quotes");
  return std::string(key);
}

std::string BodyDigest(std::string_view body) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(body.data(), body.size(), hash, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[hash[i] >> 4];
    out += kHex[hash[i] & 0xf];
  }
  return out;
}

}  // namespace tidewell::idempotency
