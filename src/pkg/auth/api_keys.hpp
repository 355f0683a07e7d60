// The API keys the REST API accepts, held as SHA-256 digests only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace tidewell::auth {

class ApiKeySet {
 public:
  struct Entry {
    std::string name;    // the caller's name
    std::string sha256;  // 64 hex digits
  };
  // Fails on a digest that is not 64 hex digits.
  static std::expected<ApiKeySet, Error> Make(const std::vector<Entry>& entries);

  bool Empty() const { return keys_.empty(); }
  // The name of the caller whose key this is. The key's digest is compared with every
  // entry's in constant time, so the time taken tells nothing of how close it came.
  std::optional<std::string_view> Match(std::string_view key) const;

 private:
  using Digest = std::array<std::uint8_t, 32>;
  struct Key {
    std::string name;
    Digest digest;
  };
  std::vector<Key> keys_;
};

}  // namespace tidewell::auth
