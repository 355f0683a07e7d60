// Signed tokens made by PyJWT with keys made by openssl: the accepted algorithms, the
// forgeries (another key, "none", HMAC with the public key as the secret, a changed
// payload), the time claims with their leeway, issuer, audience and scope, and the key
// forms the verifier takes.
#include "pkg/auth/token_verifier.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/auth/token_fixture.hpp"

namespace tidewell::auth {
namespace {

namespace json = boost::json;
using testing::Keys;
using testing::MakeTokens;
using testing::Now;

// Issuer, audience and scope, in this order. The strict cases below start from claims that meet
// all three and then break one.
const TokenRules kStrict{"https://id.example.org/realms/orvane", "tidewell", "notify"};

// Throws when the key is refused, so a broken fixture ends the test with the verifier's own
// message. Without rules given, a token needs no more than a valid signature, sub and exp, as the
// plain cases show.
TokenVerifier verifier(const std::string& publicKey, TokenRules rules = {}) {
  auto made = TokenVerifier::FromFile(publicKey, std::move(rules));
  if (!made) throw std::runtime_error(made.error().message);
  return std::move(*made);
}

// One request for MakeTokens, where key is the path of the private key file. The forgeries that
// are not signed with a private key are written out by hand in the table.
json::object signedBy(const std::string& alg, const std::string& key, json::object claims) {
  return {{"alg", alg}, {"key", key}, {"claims", std::move(claims)}};
}

// Signs every case in one batch, then verifies each token with the verifier its case names.
TEST(TokenVerifier, AcceptsOnlyValidTokensOfTheKeysOwnAlgorithms) {
  const auto& k = Keys();
  // Taken once and used both for the claims and for Verify, so the seconds spent on signing cannot
  // push a case over a time limit.
  const std::int64_t now = Now();
  const json::object strictClaims{{"sub", "alice"},
                                  {"exp", now + 600},
                                  {"iss", kStrict.issuer},
                                  {"aud", "tidewell"},
                                  {"scope", "openid notify profile"}};
  // Returns a changed copy, so cases do not affect each other. A null value removes the claim:
  // with({{"iss", nullptr}}) gives a token that has no issuer at all.
  auto with = [&](std::initializer_list<std::pair<json::string_view, json::value>> changes) {
    json::object claims = strictClaims;
    for (const auto& [name, value] : changes) {
      if (value.is_null())
        claims.erase(name);
      else
        claims[name] = value;
    }
    return claims;
  };
  // One verifier per key. The two RSA ones share the key and differ only in their rules, so a
  // refusal by the strict one alone comes from a rule.
  const TokenVerifier plainRsa = verifier(k.rsaPublic);
  const TokenVerifier strictRsa = verifier(k.rsaPublic, kStrict);
  const TokenVerifier ec256 = verifier(k.ec256Public);
  const TokenVerifier ec384 = verifier(k.ec384Public);
  // Refers to its verifier, which must outlive the table.
  struct Case {
    const char* name;
    const TokenVerifier& by;
    json::object request;
    std::optional<Reason> refused;  // nothing: accepted as alice
  };
  const json::object basic{{"sub", "alice"}, {"exp", now + 600}};
  // Each refusal differs from an accepted token in as little as possible, so its reason can be
  // pinned down. The leeway is bracketed from both sides: an exp 20 s ago still passes and one 31
  // s ago does not, while an nbf 20 s ahead passes and one 60 s ahead does not. The HS256 case
  // matters because the public key is no secret: a verifier that let the token choose its
  // algorithm would accept a signature anyone can make.
  const std::vector<Case> cases = {
      {"RS256", plainRsa, signedBy("RS256", k.rsaPrivate, basic), std::nullopt},
      {"RS384", plainRsa, signedBy("RS384", k.rsaPrivate, basic), std::nullopt},
      {"RS512", plainRsa, signedBy("RS512", k.rsaPrivate, basic), std::nullopt},
      {"ES256", ec256, signedBy("ES256", k.ec256Private, basic), std::nullopt},
      {"ES384", ec384, signedBy("ES384", k.ec384Private, basic), std::nullopt},
      {"another key", plainRsa, signedBy("RS256", k.otherRsaPrivate, basic), Reason::Invalid},
      {"alg none",
       plainRsa,
       {{"alg", "none"}, {"key", nullptr}, {"claims", basic}},
       Reason::Invalid},
      {"HS256 with the public key as secret",
       plainRsa,
       {{"hmacSecretFile", k.rsaPublic}, {"claims", basic}},
       Reason::Invalid},
      {"RSA token for an EC key", ec256, signedBy("RS256", k.rsaPrivate, basic), Reason::Invalid},
      {"PS256 is no accepted algorithm", plainRsa, signedBy("PS256", k.rsaPrivate, basic),
       Reason::Invalid},
      {"ES384 for a P-256 key", ec256, signedBy("ES384", k.ec384Private, basic), Reason::Invalid},
      {"expired", plainRsa, signedBy("RS256", k.rsaPrivate, {{"sub", "alice"}, {"exp", now - 31}}),
       Reason::Expired},
      {"expired within the leeway", plainRsa,
       signedBy("RS256", k.rsaPrivate, {{"sub", "alice"}, {"exp", now - 20}}), std::nullopt},
      {"expired and of another key: the claims are judged first", plainRsa,
       signedBy("RS256", k.otherRsaPrivate, {{"sub", "alice"}, {"exp", now - 100}}),
       Reason::Expired},
      {"no exp", plainRsa, signedBy("RS256", k.rsaPrivate, {{"sub", "alice"}}), Reason::Invalid},
      {"not valid yet", plainRsa,
       signedBy("RS256", k.rsaPrivate, {{"sub", "alice"}, {"exp", now + 600}, {"nbf", now + 60}}),
       Reason::Invalid},
      {"nbf within the leeway", plainRsa,
       signedBy("RS256", k.rsaPrivate, {{"sub", "alice"}, {"exp", now + 600}, {"nbf", now + 20}}),
       std::nullopt},
      {"no sub", plainRsa, signedBy("RS256", k.rsaPrivate, {{"exp", now + 600}}), Reason::Invalid},
      {"all rules met", strictRsa, signedBy("RS256", k.rsaPrivate, strictClaims), std::nullopt},
      {"audience in a list", strictRsa,
       signedBy("RS256", k.rsaPrivate, with({{"aud", json::array{"account", "tidewell"}}})),
       std::nullopt},
      {"scope as a realm role", strictRsa,
       signedBy("RS256", k.rsaPrivate,
                with({{"scope", "openid"},
                      {"realm_access", json::object{{"roles", json::array{"notify", "admin"}}}}})),
       std::nullopt},
      {"other issuer", strictRsa,
       signedBy("RS256", k.rsaPrivate, with({{"iss", "https://elsewhere.example.org"}})),
       Reason::Invalid},
      {"no issuer", strictRsa, signedBy("RS256", k.rsaPrivate, with({{"iss", nullptr}})),
       Reason::Invalid},
      {"other audience", strictRsa,
       signedBy("RS256", k.rsaPrivate, with({{"aud", json::array{"account"}}})), Reason::Invalid},
      {"scope word only as a part of another", strictRsa,
       signedBy("RS256", k.rsaPrivate, with({{"scope", "openid notifyall"}})), Reason::Forbidden},
      {"no scope at all", strictRsa, signedBy("RS256", k.rsaPrivate, with({{"scope", nullptr}})),
       Reason::Forbidden},
      {"expired comes before the scope", strictRsa,
       signedBy("RS256", k.rsaPrivate, with({{"scope", nullptr}, {"exp", now - 100}})),
       Reason::Expired},
  };
  // Collected first so that the script starts only once. Tokens and cases then share their index.
  json::array requests;
  for (const auto& c : cases) requests.push_back(c.request);
  const std::vector<std::string> tokens = MakeTokens(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Twice: the second answer comes from the thread's cache when the first was a success.
    for (int round = 0; round < 2; ++round) {
      // Both rounds must agree, so an answer from the cache may not differ from a fresh one and a
      // refusal may not turn into a success.
      auto result = c.by.Verify(tokens[i], now);
      if (!c.refused) {
        // Stops the test here, because the result is dereferenced on the next line.
        ASSERT_TRUE(result) << c.name << ": " << result.error().message;
        EXPECT_EQ(*result, "alice") << c.name;
      } else {
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().reason, *c.refused) << c.name << ": " << result.error().message;
        // Error messages may reach logs, so they must not carry the token.
        EXPECT_EQ(result.error().message.find(tokens[i]), std::string::npos) << c.name;
      }
    }
  }
}

// Covers tokens altered after signing, and a cached success that must not outlive the token's exp.
TEST(TokenVerifier, ChangedTokensAndCachedTokensThatExpire) {
  const auto& k = Keys();
  const std::int64_t now = Now();
  const TokenVerifier v = verifier(k.rsaPublic);
  const auto tokens =
      MakeTokens({signedBy("RS256", k.rsaPrivate, {{"sub", "alice"}, {"exp", now + 60}}),
                  signedBy("RS256", k.rsaPrivate, {{"sub", "mallory"}, {"exp", now + 60}})});
  // Puts the genuine token into the cache before its altered copies are tried, so they cannot pass
  // by resembling an entry.
  ASSERT_TRUE(v.Verify(tokens[0], now));
  // Alice's header and signature with Mallory's claims.
  const std::string& a = tokens[0];
  const std::string& m = tokens[1];
  // A token is header.payload.signature. The middle piece runs from the first dot of the second
  // token up to its last, and so brings its leading dot along. The signature covers header and
  // payload, so it no longer fits.
  const std::string spliced = a.substr(0, a.find('.')) +
                              m.substr(m.find('.'), m.rfind('.') - m.find('.')) +
                              a.substr(a.rfind('.'));
  // The second entry loses the last two characters. A 2048-bit RSA signature is 256 bytes or 342
  // characters, so the 340 left hold only 255 bytes. The other entries are no tokens at all, down
  // to the empty string, and must give an error and not an exception.
  for (const std::string& bad : {spliced, a.substr(0, a.size() - 2), std::string("a.b.c"),
                                 std::string("not a token"), std::string()}) {
    auto result = v.Verify(bad, now);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().reason, Reason::Invalid) << bad;
  }
  // Accepted (and cached) now, expired an hour later.
  auto later = v.Verify(tokens[0], now + 3600);
  // The token was good for 60 s and is shown again after 3600 s, so a cache that skipped the time
  // check would still accept it.
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().reason, Reason::Expired);
}

// The same public key must work with and without its armour, and unsuitable keys must be refused
// when the verifier is made, not at the first token.
TEST(TokenVerifier, KeyForms) {
  const auto& k = Keys();
  // The bare base64 of a realm's page: the PEM without its armour lines.
  std::string pem = testing::ReadFile(k.rsaPublic);
  std::string bare;
  // Walks the text line by line, leaves out the two armour lines and joins the others without line
  // breaks.
  for (std::size_t at = 0; at < pem.size();) {
    std::size_t end = pem.find('\n', at);
    std::string line = pem.substr(at, end - at);
    if (line.find("-----") == std::string::npos) bare += line;
    // A last line without a line break sets the position to the end, which stops the loop.
    at = end == std::string::npos ? pem.size() : end + 1;
  }
  auto fromBare = TokenVerifier::Make(bare, {});
  ASSERT_TRUE(fromBare) << fromBare.error().message;
  const auto token =
      MakeTokens({signedBy("RS256", k.rsaPrivate, {{"sub", "alice"}, {"exp", Now() + 60}})});
  // Being parsed is not enough: a token signed with the private half must verify with the bare
  // form.
  EXPECT_TRUE(fromBare->Verify(token[0], Now()));

  // Keeps the failed result itself, so that one loop can check every kind of unsuitable key.
  struct Refused {
    const char* name;
    std::expected<TokenVerifier, Error> made;
  };
  // The private key is refused although the public half could be derived from it, as a verifier
  // has no use for the signing key.
  const Refused refused[] = {
      {"Ed25519", TokenVerifier::FromFile(k.ed25519Public, {})},
      {"a private key", TokenVerifier::Make(testing::ReadFile(k.rsaPrivate), {})},
      {"no key", TokenVerifier::Make("hello", {})},
      {"missing file", TokenVerifier::FromFile(k.dir + "/absent.pub", {})},
  };
  for (const auto& r : refused) EXPECT_FALSE(r.made) << r.name;
  // The Ed25519 file is a well-formed key, so the message must say that its kind is not accepted
  // rather than call it unreadable.
  EXPECT_NE(TokenVerifier::FromFile(k.ed25519Public, {}).error().message.find("not accepted"),
            std::string::npos);
}

}  // namespace
}  // namespace tidewell::auth
