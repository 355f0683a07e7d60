// Error: the body of the 400 reply of POST /notification.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/openapi/errors.hpp"

namespace tidewell::models {

struct Error {
  std::optional<std::string> Code;     // required; a decimal HTTP status as text
  std::optional<std::string> Message;  // required

  // validateCode, then validateMessage.
  std::optional<platform::openapi::ApiError> Validate() const;
  // {"code":...,"message":...}, an unset field as null.
  boost::json::value ToJson() const;
  std::expected<std::string, tidewell::Error> MarshalBinary() const;
  // On an error leaves the record unchanged.
  Status UnmarshalBinary(std::string_view bytes);
};

}  // namespace tidewell::models
