// The configured secrets kept out of every text that leaves the service: log lines,
// replies to callers, dead letters and the configuration dump show "xxxxx" in their place.
#pragma once

#include <string>
#include <string_view>

namespace tidewell::config {

// The URL with the password of its user part, if any, shown as "xxxxx".
std::string MaskUrlPassword(std::string_view url);

// The text with every configured secret in it shown as "xxxxx": the SMS auth keys, the
// SMTP password, the passwords of the gateway URLs and those of the proxy variables.
std::string MaskSecrets(std::string_view text);

}  // namespace tidewell::config
