// Signed tokens (JWT) checked against one public key (RSA or EC, PEM).
//
// Only the signature algorithms of the key's own kind are accepted (RS256, RS384, RS512
// for RSA; ES256 for a P-256 key, ES384 for a P-384 key): "none" and every HMAC
// algorithm are refused, so a token "signed" with the public key as an HMAC secret fails.
// `exp` is required, `nbf` honoured, both with kLeeway; the issuer, audience and scope are
// checked when set. The caller is the token's `sub`.
//
// A signature check is dear (about 0.2 ms, most of it the library reading the PEM key
// again), so the claims are judged first, and tokens checked are kept in a small cache of
// each pool thread (no lock): a caller that sends the same token again, and a forged token
// sent again, cost a lookup until the token expires.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/auth/refusal.hpp"
#include "platform/error/error.hpp"

namespace tidewell::auth {

struct TokenRules {
  std::string issuer;    // empty: any
  std::string audience;  // empty: any
  std::string scope;     // empty: none needed; else a word of `scope` or of realm_access.roles
};

class TokenVerifier {
 public:
  static constexpr std::int64_t kLeeway = 30;  // seconds, both ways

  // The key as PEM text, or a bare base64 public key as an identity server shows it.
  // Fails on text that holds no public key, or one that is neither RSA nor EC P-256/P-384.
  static std::expected<TokenVerifier, Error> Make(std::string_view keyText, TokenRules rules);
  // The same with the key read from a file.
  static std::expected<TokenVerifier, Error> FromFile(const std::string& path, TokenRules rules);

  // The caller named by a valid token at `now` (seconds since the epoch), or the refusal:
  // Invalid (malformed, wrong algorithm, bad signature, issuer, audience, not valid yet, no
  // exp or sub), Expired, or Forbidden (valid, without the scope).
  std::expected<std::string, Refusal> Verify(std::string_view token, std::int64_t now) const;

 private:
  TokenVerifier() = default;
  std::expected<std::string, Refusal> verifyUncached(const std::string& token,
                                                     std::int64_t now) const;

  std::string pem_;
  bool rsa_ = false;
  int ecBits_ = 0;  // 256 or 384 for an EC key
  TokenRules rules_;
  std::uint64_t id_ = 0;  // tells the verifiers apart in the threads' caches
};

}  // namespace tidewell::auth
