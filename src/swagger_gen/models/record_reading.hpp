// Shared reading rules of the JSON records: members are matched to text fields by exact
// key, else by key ignoring letter case; unknown keys are skipped; later duplicates win.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace tidewell::models {

// One text field of a record: exactly one of `nullable` and `plain` is set.
struct TextField {
  std::string_view key;
  std::optional<std::string>* nullable = nullptr;  // null leaves it unset
  std::string* plain = nullptr;                    // null leaves it as it is
};

// Fills the fields from `value`. A top-level null sets nothing and is no error; another
// non-object sets nothing and is an error. A member of a non-text type is an error, leaves
// its field as it is and does not stop the reading. Fails with the first error.
Status ReadTextFields(const boost::json::value& value, std::string_view recordName,
                      std::span<const TextField> fields);

// The text with NUL bytes cut from both ends.
std::string_view StripNulBytes(std::string_view bytes);

}  // namespace tidewell::models
