/*
 * Recognises callers by the SHA-256 digest of the key they send. Make turns the configured hex
 * digests into bytes and gives no set at all if one is malformed. Match hashes the presented key
 * and looks for that digest among the stored ones.
 */
#include "pkg/auth/api_keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tidewell::auth {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The SHA-256 implementation, fetched once for the process.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

std::expected<ApiKeySet, Error> ApiKeySet::Make(const std::vector<Entry>& entries) {
  ApiKeySet set;
  for (const auto& entry : entries) {
    Key key{entry.name, {}};
    bool valid = entry.sha256.size() == 2 * key.digest.size();
    // The length test comes first, so the loop never reads past the text. The digits "a3" give 10
    // * 16 + 3 = 163.
    for (std::size_t i = 0; valid && i < key.digest.size(); ++i) {
      int high = hexValue(entry.sha256[2 * i]);
      int low = hexValue(entry.sha256[2 * i + 1]);
      valid = high >= 0 && low >= 0;
      key.digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    if (!valid)
      return Fail("the digest of the API key of '" + entry.name + "' is not 64 hex digits");
    set.keys_.push_back(std::move(key));
  }
  return set;
}

std::optional<std::string_view> ApiKeySet::Match(std::string_view key) const {
  if (keys_.empty()) return std::nullopt;
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(key.data(), key.size(), digest.data(), &length, sha256(), nullptr) != 1)
    return std::nullopt;
  // `!found` stands after the comparison so that it cannot skip it; of two entries with the same
  // digest the first wins.
  const Key* found = nullptr;
  for (const auto& entry : keys_)  // every entry, whether one matched already or not
    if (CRYPTO_memcmp(entry.digest.data(), digest.data(), digest.size()) == 0 && !found)
      found = &entry;
  if (!found) return std::nullopt;
  // The view points into this set, so it must not outlive it.
  return found->name;
}

}  // namespace tidewell::auth
