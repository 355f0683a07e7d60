// The registry of string formats that schema validation consults.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tidewell::platform::openapi {

using FormatValidator = std::function<bool(std::string_view value)>;

class FormatRegistry {
 public:
  // The built-in formats: date, date-time, ipv4, ipv6, uuid.
  static FormatRegistry Default();

  // Adds or replaces a format. `format` names the value type it parses into; only the
  // validator is used here.
  void Add(std::string name, std::string format, FormatValidator validator);
  bool ContainsName(std::string_view name) const;
  // False for an unknown format.
  bool Validates(std::string_view name, std::string_view value) const;

 private:
  struct Entry {
    std::string format;
    FormatValidator validator;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tidewell::platform::openapi
