#include "swagger_gen/models/error.hpp"

#include <array>
#include <boost/json/object.hpp>
#include <vector>

#include "platform/json/json_reader.hpp"
#include "platform/json/json_writer.hpp"
#include "swagger_gen/models/record_reading.hpp"

namespace tidewell::models {

using platform::openapi::ApiError;

namespace {

std::optional<ApiError> validateCode(const Error& r) {
  if (!r.Code) return ApiError::Required("code", "body");
  return std::nullopt;
}

std::optional<ApiError> validateMessage(const Error& r) {
  if (!r.Message) return ApiError::Required("message", "body");
  return std::nullopt;
}

}  // namespace

std::optional<ApiError> Error::Validate() const {
  std::vector<ApiError> errors;
  for (auto check : {validateCode, validateMessage}) {
    if (auto e = check(*this)) errors.push_back(std::move(*e));
  }
  if (errors.empty()) return std::nullopt;
  return ApiError::CompositeOf(std::move(errors));
}

boost::json::value Error::ToJson() const {
  boost::json::object o;
  o["code"] = Code ? boost::json::value(*Code) : boost::json::value(nullptr);
  o["message"] = Message ? boost::json::value(*Message) : boost::json::value(nullptr);
  return o;
}

std::expected<std::string, std::string> Error::MarshalBinary() const {
  return platform::json::Write(ToJson());
}

std::optional<std::string> Error::UnmarshalBinary(std::string_view bytes) {
  auto value = platform::json::ParseWhole(StripNulBytes(bytes));
  if (!value) return std::move(value.error());
  Error fresh;
  const std::array<TextField, 2> fields{{
      {.key = "code", .nullable = &fresh.Code},
      {.key = "message", .nullable = &fresh.Message},
  }};
  if (auto error = ReadTextFields(*value, "Error", fields)) return error;
  *this = std::move(fresh);
  return std::nullopt;
}

}  // namespace tidewell::models
