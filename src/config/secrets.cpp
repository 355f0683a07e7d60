/*
 * Replaces passwords and keys with a fixed mask, in a single URL or in free text. Both public
 * functions rely on passwordSpan to find the password inside a URL. MaskSecrets also gathers the
 * secrets from the global Config and the proxy variables anew on each call, so a changed
 * configuration counts from the next call on.
 */
#include "config/secrets.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

#include "config/config.hpp"

namespace tidewell::config {
namespace {

constexpr std::string_view kMask = "xxxxx";

// Where the password of the URL's user part stands: [first, last), or nothing.
std::pair<std::size_t, std::size_t> passwordSpan(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {0, 0};
  const auto authorityStart = scheme + 3;
  const auto authorityEnd = url.find_first_of("/?#", authorityStart);
  const auto at = url.substr(0, authorityEnd).rfind('@');
  if (at == std::string_view::npos || at < authorityStart) return {0, 0};
  const auto colon = url.substr(0, at).find(':', authorityStart);
  if (colon == std::string_view::npos) return {0, 0};
  return {colon + 1, at};
}

std::string_view passwordOf(std::string_view url) {
  auto [first, last] = passwordSpan(url);
  return url.substr(first, last - first);
}

// The text with %XX escapes decoded; a gateway may echo the decoded form.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int high = hex(text[i + 1]), low = hex(text[i + 2]);
      // "p%40ss" becomes "p@ss"; a % not followed by two hex digits is kept as it stands.
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string> configuredSecrets() {
  std::vector<std::string> secrets{Config.SmsAPI.AuthKey, Config.EmailSMTP.Password};
  auto addPassword = [&](std::string_view url) {
    std::string_view password = passwordOf(url);
    if (password.empty()) return;
    secrets.emplace_back(password);
    secrets.push_back(percentDecoded(password));
  };
  addPassword(Config.SmsAPI.URL);
  for (const SmsGateway& fallback : Config.SmsAPI.Fallbacks) {
    if (fallback.AuthKey) secrets.push_back(*fallback.AuthKey);
    addPassword(fallback.URL);
  }
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    if (const char* value = std::getenv(name)) addPassword(value);
  }
  return secrets;
}

}  // namespace

std::string MaskUrlPassword(std::string_view url) {
  auto [first, last] = passwordSpan(url);
  // True without a password and also for an empty one, as in "bob:@host".
  if (first == last) return std::string(url);
  return std::string(url.substr(0, first)).append(kMask).append(url.substr(last));
}

std::string MaskSecrets(std::string_view text) {
  std::string out(text);
  for (const std::string& secret : configuredSecrets()) {
    // An empty secret would match at every position and the loop below would never end.
    if (secret.empty()) continue;
    // The search resumes after the mask, so a secret such as "x", which the mask itself contains,
    // is not replaced forever.
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + kMask.size())) {
      out.replace(at, secret.size(), kMask);
    }
  }
  return out;
}

}  // namespace tidewell::config
