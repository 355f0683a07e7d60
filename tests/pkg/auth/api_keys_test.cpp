// The API key set: digests only, the caller found by its key, malformed digests refused.
#include "pkg/auth/api_keys.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pkg/auth/token_fixture.hpp"

namespace tidewell::auth {
namespace {

TEST(ApiKeys, FindsTheCallerOfAKey) {
  const std::string alice = "3f6c1b0e2d", bob = "key-of-bob";
  // bob's digest is stored with upper-case hex digits, so his match below holds only if the set
  // ignores the case of a digest.
  std::string bobUpper = testing::HexSha256(bob);
  // toupper is undefined for a negative char, hence the cast to unsigned char first.
  for (auto& c : bobUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto set = ApiKeySet::Make({{"alice", testing::HexSha256(alice)},
                              {"bob", bobUpper},
                              {"bob-rotated", testing::HexSha256("next-key-of-bob")}});
  ASSERT_TRUE(set) << set.error().message;
  struct Case {
    std::string key;
    std::optional<std::string> caller;
  };
  const Case cases[] = {
      {alice, "alice"},
      {bob, "bob"},
      {"next-key-of-bob", "bob-rotated"},
      {testing::HexSha256(alice), std::nullopt},  // the digest is no key
      {alice + " ", std::nullopt},
      {alice.substr(1), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = set->Match(c.key);
    // A mismatch stops the test here, so c.caller holds a value wherever found does.
    ASSERT_EQ(found.has_value(), c.caller.has_value()) << c.key;
    if (found) {
      EXPECT_EQ(*found, *c.caller);
    }
  }
  // A set without entries is valid and finds no caller.
  EXPECT_FALSE(ApiKeySet::Make({})->Match(alice));
}

TEST(ApiKeys, MalformedDigestsAreRefusedWithoutShowingThem) {
  const std::string good = testing::HexSha256("k");
  // In order: 63 digits, 65 digits, 64 characters ending in a non-hex g, and nothing at all.
  for (const std::string& digest :
       {good.substr(1), good + "0", good.substr(1) + "g", std::string()}) {
    auto set = ApiKeySet::Make({{"alice", good}, {"carol", digest}});
    ASSERT_FALSE(set) << digest;
    EXPECT_NE(set.error().message.find("carol"), std::string::npos);
    // Searching for an empty string succeeds at position 0, so the empty digest has to skip this
    // check.
    if (!digest.empty()) {
      EXPECT_EQ(set.error().message.find(digest), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tidewell::auth
