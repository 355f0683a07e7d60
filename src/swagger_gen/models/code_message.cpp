/*
 * Checks, builds and decodes a record of two texts, working on the optionals passed in and keeping
 * no state. Decoding parses the bytes, reads the members through ReadTextFields and then hands
 * both fields over. It does not require them to be set; that takes a separate call of
 * ValidateCodeMessage.
 */
#include "swagger_gen/models/code_message.hpp"

#include <array>
#include <boost/json/object.hpp>
#include <vector>

#include "platform/json/json_reader.hpp"
#include "swagger_gen/models/record_reading.hpp"

namespace tidewell::models {

using platform::openapi::ApiError;

// Only an unset field is an error, an empty text passes. Both are checked before returning, so one
// call can report two errors.
std::optional<ApiError> ValidateCodeMessage(const std::optional<std::string>& code,
                                            const std::optional<std::string>& message) {
  std::vector<ApiError> errors;
  if (!code) errors.push_back(ApiError::Required("code", "body"));
  if (!message) errors.push_back(ApiError::Required("message", "body"));
  if (errors.empty()) return std::nullopt;
  return ApiError::CompositeOf(std::move(errors));
}

boost::json::value CodeMessageJson(const std::optional<std::string>& code,
                                   const std::optional<std::string>& message) {
  boost::json::object o;
  o["code"] = code ? boost::json::value(*code) : boost::json::value(nullptr);
  o["message"] = message ? boost::json::value(*message) : boost::json::value(nullptr);
  return o;
}

Status UnmarshalCodeMessage(std::string_view bytes, std::string_view recordName,
                            std::optional<std::string>& code, std::optional<std::string>& message) {
  auto value = platform::json::ParseWhole(StripNulBytes(bytes));
  if (!value) return std::unexpected(std::move(value.error()));
  // ReadTextFields can fill one field and still fail: {"code":"400","message":1} sets the code and
  // returns an error. Reading into temporaries keeps that half result away from the caller.
  std::optional<std::string> freshCode;
  std::optional<std::string> freshMessage;
  const std::array<TextField, 2> fields{{
      {.key = "code", .nullable = &freshCode},
      {.key = "message", .nullable = &freshMessage},
  }};
  if (auto read = ReadTextFields(*value, recordName, fields); !read) return read;
  code = std::move(freshCode);
  message = std::move(freshMessage);
  return {};
}

}  // namespace tidewell::models
