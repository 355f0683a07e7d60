// Keys and signed tokens for the auth tests: key pairs made with the openssl command in a
// private directory, tokens signed by PyJWT (make_tokens.py) with them.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tidewell::auth::testing {

struct KeyFiles {
  std::string dir;
  std::string rsaPrivate, rsaPublic;            // the issuer's key
  std::string otherRsaPrivate, otherRsaPublic;  // another issuer's
  std::string ec256Private, ec256Public;
  std::string ec384Private, ec384Public;
  std::string ed25519Public;  // a key of an algorithm not accepted
};

// Made on first use (thread-safe), removed at exit.
const KeyFiles& Keys();

// One token per request, in order (see make_tokens.py for the request's members).
std::vector<std::string> MakeTokens(const boost::json::array& requests);

// Seconds since the epoch, now.
std::int64_t Now();

// The SHA-256 of the text in lower-case hex, as sha256sum prints it.
std::string HexSha256(std::string_view text);

// The file's whole text.
std::string ReadFile(const std::string& path);

}  // namespace tidewell::auth::testing
