// Media types: parsing Content-Type values and negotiating a reply type against Accept.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"

namespace tidewell::platform::openapi {

struct MediaType {
  std::string type;                                         // lower case
  std::string subtype;                                      // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names lower case

  // "type/subtype"
  std::string Essence() const { return type + "/" + subtype; }
};

// "type/subtype" followed by "; name=value" parameters (tokens or quoted strings).
// The error is the reason it could not be parsed.
std::expected<MediaType, Error> ParseMediaType(std::string_view text);

// The media type without its parameters: the text before the first ';', trimmed.
std::string_view StripParameters(std::string_view mediaType);

// Picks one of `offers` for the Accept header (absent: nullopt). No ranges: the first
// offer; else the best range match by quality, then specificity, first wins ties; no
// match: `fallback`.
std::string NegotiateContentType(std::optional<std::string_view> accept,
                                 const std::vector<std::string>& offers, std::string_view fallback);

}  // namespace tidewell::platform::openapi
