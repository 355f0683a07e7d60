/*
 * Holds named string formats and the function that checks each one. Default fills a registry with
 * the built-in checks, and callers can add to it or replace entries under the same name.
 * Validation looks the name up and runs the stored function on the value.
 */
#include "platform/openapi/formats.hpp"

#include <arpa/inet.h>

#include <regex>

namespace tidewell::platform::openapi {

namespace {

bool isDate(std::string_view v) {
  static const std::regex re(R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]))");
  return std::regex_match(v.begin(), v.end(), re);
}

bool isDateTime(std::string_view v) {
  // Compiled once, on first use. Seconds may be 60, for leap seconds, and an offset is required:
  // "2024-05-01T10:00:00Z" passes, the same text without the Z does not.
  static const std::regex re(
      R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[Tt]([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]([01]\d|2[0-3]):[0-5]\d))");
  return std::regex_match(v.begin(), v.end(), re);
}

bool isUUID(std::string_view v) {
  static const std::regex re(
      R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})");
  return std::regex_match(v.begin(), v.end(), re);
}

template <int Family>
bool isAddress(std::string_view v) {
  // inet_pton needs a null-terminated string, which a string_view doesn't promise, hence the copy.
  // The 16 bytes of buf hold an IPv6 address, the larger of the two families.
  std::string text(v);
  unsigned char buf[16];
  return inet_pton(Family, text.c_str(), buf) == 1;
}

}  // namespace

FormatRegistry FormatRegistry::Default() {
  FormatRegistry r;
  r.Add("date", "Date", isDate);
  r.Add("date-time", "DateTime", isDateTime);
  r.Add("ipv4", "IPv4", isAddress<AF_INET>);
  r.Add("ipv6", "IPv6", isAddress<AF_INET6>);
  r.Add("uuid", "UUID", isUUID);
  return r;
}

void FormatRegistry::Add(std::string name, std::string format, FormatValidator validator) {
  entries_[std::move(name)] = Entry{std::move(format), std::move(validator)};
}

bool FormatRegistry::ContainsName(std::string_view name) const {
  return entries_.find(name) != entries_.end();
}

bool FormatRegistry::Validates(std::string_view name, std::string_view value) const {
  auto it = entries_.find(name);
  // An entry may have been added with an empty function; testing it first makes that false, where
  // calling it would throw.
  return it != entries_.end() && it->second.validator && it->second.validator(value);
}

}  // namespace tidewell::platform::openapi
