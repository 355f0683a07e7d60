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

namespace {

// The algorithm is looked up once and each thread keeps its context: a digest per request
// then costs no allocation and no lookup.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct DigestContext {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(context); }
};

}  // namespace

Sha256Bytes Sha256(std::string_view data) {
  thread_local DigestContext digest;
  Sha256Bytes hash;
  unsigned int length = 0;
  EVP_DigestInit_ex2(digest.context, sha256(), nullptr);
  EVP_DigestUpdate(digest.context, data.data(), data.size());
  EVP_DigestFinal_ex(digest.context, hash.data(), &length);
  return hash;
}

std::string Hex(const Sha256Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

std::string BodyDigest(std::string_view body) { return Hex(Sha256(body)); }

}  // namespace tidewell::idempotency
