/*
 * Checks signed tokens against one public key, cheapest test first. Make parses the key once to
 * learn its kind, but keeps the PEM text, since that is what the JWT library takes. Verify asks
 * the calling thread's cache and on a miss goes to verifyUncached, which judges algorithm and
 * claims, then the signature, and caches only tokens that got as far as the signature check.
 * Cached entries hold facts, not a final answer: usable weighs them against the current time on
 * every lookup.
 */
#include "pkg/auth/token_verifier.hpp"

#include <jwt.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_map>

namespace tidewell::auth {
namespace {

namespace json = boost::json;

constexpr std::size_t kCachedTokens = 1024;  // per pool thread
// Together with kCachedTokens this caps the token text one thread's cache holds at 1024 x 16 KiB =
// 16 MiB.
constexpr std::size_t kLongestToken = 16 * 1024;

struct JwtFree {
  void operator()(jwt_t* j) const { jwt_free(j); }
};
using Jwt = std::unique_ptr<jwt_t, JwtFree>;

// What a verified token says, kept for as long as it may be used.
struct Verified {
  std::string caller;
  std::int64_t exp = 0;
  std::optional<std::int64_t> nbf;
  // Kept as a flag because a genuine token without the scope is cached too, and is answered
  // Forbidden from the cache.
  bool scoped = true;
  bool forged = false;  // its signature did not verify: refused again at the cost of a lookup
};

// Looks tokens up by view: a cached token costs no copy.
struct TokenHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view token) const {
    return std::hash<std::string_view>{}(token);
  }
};

struct ThreadCache {
  std::uint64_t owner = 0;
  std::unordered_map<std::string, Verified, TokenHash, std::equal_to<>> tokens;
};

// A thread has one cache for whichever verifier it is using. A change of owner empties it, because
// verdicts reached under another key or other rules must not be reused. The returned reference is
// valid for the calling thread only.
ThreadCache& threadCache(std::uint64_t owner) {
  thread_local ThreadCache cache;
  if (cache.owner != owner) {
    cache.tokens.clear();
    cache.owner = owner;
  }
  return cache;
}

// Ids start at 1, so the owner 0 of a fresh cache matches no verifier built by Make. A counter is
// used rather than the object's address, which a later verifier could reuse; copies of a verifier
// share the id along with the same key and rules.
std::atomic<std::uint64_t> nextId{1};

Refusal invalid(std::string message) { return {Reason::Invalid, std::move(message)}; }

// A bare base64 key (the form an identity server's realm page shows) in PEM lines.
std::string asPem(std::string_view text) {
  if (text.find("-----BEGIN") != std::string_view::npos) return std::string(text);
  std::string body;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  // PEM bodies are wrapped at 64 characters: a key of 392 gives six full lines and one of 8.
  for (std::size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\n";
  return pem + "-----END PUBLIC KEY-----\n";
}

// A missing claim and one that is not a number both give nothing; a caller that must tell them
// apart checks for presence itself, as is done for nbf.
std::optional<std::int64_t> wholeNumber(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->as_double());
  return std::nullopt;
}

// Accepts a lone string or an array, as `aud` may come in either form. Array items that are not
// strings are skipped, and the comparison is exact.
bool holdsText(const json::value* v, std::string_view text) {
  if (v == nullptr) return false;
  if (v->is_string()) return v->as_string() == text;
  if (v->is_array())
    for (const auto& item : v->as_array())
      if (item.is_string() && item.as_string() == text) return true;
  return false;
}

// A word of the space-separated `scope` claim, or a role of the realm (realm_access.roles).
bool grantsScope(const json::object& claims, std::string_view scope) {
  if (const auto* words = claims.if_contains("scope"); words && words->is_string()) {
    std::string_view rest = words->as_string();
    while (!rest.empty()) {
      std::size_t space = rest.find(' ');
      // Whole words are compared, so "send" is not granted by "send:all". For the last word
      // `space` is npos and substr takes all that is left. Doubled spaces yield empty words, which
      // match nothing because the scope asked for is not empty here.
      if (rest.substr(0, space) == scope) return true;
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
  }
  if (const auto* realm = claims.if_contains("realm_access"); realm && realm->is_object())
    return holdsText(realm->as_object().if_contains("roles"), scope);
  return false;
}

// Whether a verified token may be used at `now`.
std::expected<std::string, Refusal> usable(const Verified& v, std::int64_t now) {
  // Must come first: a forged entry carries default fields, and its exp of 0 would otherwise be
  // reported as an expired token.
  if (v.forged) return std::unexpected(invalid("token signature does not verify"));
  // With exp 1000 and a leeway of 30 the token is still good at 1030 and expired at 1031.
  if (now > v.exp + TokenVerifier::kLeeway)
    return std::unexpected(Refusal{Reason::Expired, "token expired"});
  // With nbf 1000 the token is accepted from 970 on; at 969 the sum is 999 and it is refused.
  if (v.nbf && now + TokenVerifier::kLeeway < *v.nbf)
    return std::unexpected(invalid("token not valid yet"));
  // Scope is judged last, so Forbidden means that the signature flag and both times have passed.
  // verifyUncached relies on this order.
  if (!v.scoped)
    return std::unexpected(Refusal{Reason::Forbidden, "token lacks the required scope"});
  return v.caller;
}

}  // namespace

std::expected<TokenVerifier, Error> TokenVerifier::Make(std::string_view keyText,
                                                        TokenRules rules) {
  TokenVerifier v;
  v.pem_ = asPem(keyText);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(v.pem_.data(), static_cast<int>(v.pem_.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  if (!key) return Fail("it holds no public key in PEM form");
  // The kind noted here decides which `alg` values verifyUncached lets through; rsa_ left false
  // means an EC key, told apart by ecBits_.
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
      v.rsa_ = true;
      break;
    case EVP_PKEY_EC:
      v.ecBits_ = EVP_PKEY_get_bits(key.get());
      if (v.ecBits_ != 256 && v.ecBits_ != 384)
        return Fail("its EC key is on a curve of " + std::to_string(v.ecBits_) +
                    " bits; only P-256 (ES256) and P-384 (ES384) are accepted");
      break;
    default:
      return Fail("its key is of an algorithm that is not accepted (RSA or EC only)");
  }
  v.rules_ = std::move(rules);
  v.id_ = nextId.fetch_add(1);
  return v;
}

std::expected<TokenVerifier, Error> TokenVerifier::FromFile(const std::string& path,
                                                            TokenRules rules) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail("cannot read " + path);
  auto made = Make(text, std::move(rules));
  if (!made) return Fail(path + ": " + made.error().message);
  return made;
}

std::expected<std::string, Refusal> TokenVerifier::Verify(std::string_view token,
                                                          std::int64_t now) const {
  // Tested before the lookup, so that an oversized token is neither hashed nor copied.
  if (token.size() > kLongestToken) return std::unexpected(invalid("token too long"));
  ThreadCache& cache = threadCache(id_);
  if (auto hit = cache.tokens.find(token); hit != cache.tokens.end()) {
    auto result = usable(hit->second, now);
    // An expired token is of no more use, so its slot is freed. `result` owns its text and
    // outlives the entry.
    if (!result && result.error().reason == Reason::Expired) cache.tokens.erase(hit);
    return result;
  }
  return verifyUncached(std::string(token), now);
}

std::expected<std::string, Refusal> TokenVerifier::verifyUncached(const std::string& token,
                                                                  std::int64_t now) const {
  // The header is read first, unverified, only to refuse an algorithm that does not
  // belong to the key before the key is handed to the library.
  jwt_t* raw = nullptr;
  // Given no key, the library only parses the token; nothing read from it is proven until the
  // second decode below.
  if (jwt_decode(&raw, token.c_str(), nullptr, 0) != 0 || raw == nullptr)
    return std::unexpected(invalid("malformed token"));
  Jwt unverified(raw);
  const char* algName = jwt_get_header(unverified.get(), "alg");
  const jwt_alg_t alg = algName ? jwt_str_alg(algName) : JWT_ALG_INVAL;
  const bool fits = rsa_ ? (alg == JWT_ALG_RS256 || alg == JWT_ALG_RS384 || alg == JWT_ALG_RS512)
                         : (ecBits_ == 256 ? alg == JWT_ALG_ES256 : alg == JWT_ALG_ES384);
  if (!fits)
    return std::unexpected(invalid(std::string("token algorithm ") +
                                   (algName ? algName : "(none)") + " is not accepted"));
  // The claims are judged before the signature, which costs far more (the library reads
  // the PEM key again for every check): an expired token or one of another issuer is
  // refused cheaply. Once the signature verifies, they are the very bytes it covers.
  std::unique_ptr<char, decltype(&std::free)> grants(jwt_get_grants_json(unverified.get(), nullptr),
                                                     &std::free);
  boost::system::error_code ec;
  json::value parsed = grants ? json::parse(grants.get(), ec) : json::value();
  if (!grants || ec || !parsed.is_object()) return std::unexpected(invalid("malformed token"));
  const json::object& claims = parsed.as_object();

  Verified v;
  auto exp = wholeNumber(claims.if_contains("exp"));
  if (!exp) return std::unexpected(invalid("token has no exp claim"));
  v.exp = *exp;
  // Presence is tested apart from the value, so an nbf that is not a number refuses the token
  // instead of counting as no limit.
  if (claims.contains("nbf")) {
    v.nbf = wholeNumber(claims.if_contains("nbf"));
    if (!v.nbf) return std::unexpected(invalid("token nbf claim is not a time"));
  }
  const auto* sub = claims.if_contains("sub");
  if (sub == nullptr || !sub->is_string() || sub->as_string().empty())
    return std::unexpected(invalid("token has no sub claim"));
  v.caller = sub->as_string();
  const auto* iss = claims.if_contains("iss");
  if (!rules_.issuer.empty() && !(iss && iss->is_string() && iss->as_string() == rules_.issuer))
    return std::unexpected(invalid("token issuer is not accepted"));
  if (!rules_.audience.empty() && !holdsText(claims.if_contains("aud"), rules_.audience))
    return std::unexpected(invalid("token audience is not accepted"));
  // A missing scope is only noted here, not refused, so that the signature is still checked.
  v.scoped = rules_.scope.empty() || grantsScope(claims, rules_.scope);
  auto result = usable(v, now);
  // Forbidden goes on to the signature check: only a genuine token may be told that it lacks the
  // scope, while a forged one gets Invalid. The other refusals return here uncached, having cost
  // no signature check.
  if (!result && result.error().reason != Reason::Forbidden) return result;

  // `unverified` still owns the first handle; without this reset, a failed decode that left `raw`
  // untouched would have `checked` free it a second time.
  raw = nullptr;
  const bool verified =
      jwt_decode(&raw, token.c_str(), reinterpret_cast<const unsigned char*>(pem_.data()),
                 static_cast<int>(pem_.size())) == 0 &&
      raw != nullptr;
  const Jwt checked(raw);  // only the outcome counts
  if (!verified) {
    // Nothing a forged token claims is kept, only the fact that it is forged.
    v = Verified{};
    v.forged = true;
    result = usable(v, now);
  }
  ThreadCache& cache = threadCache(id_);
  // A full cache is emptied whole, with no record of age or use to maintain; tokens still in use
  // then cost one signature check each to return. This also bounds what a stream of differing
  // forged tokens can occupy.
  if (cache.tokens.size() >= kCachedTokens) cache.tokens.clear();
  cache.tokens.emplace(token, std::move(v));
  return result;
}

}  // namespace tidewell::auth
