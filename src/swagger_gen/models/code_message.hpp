// The implementation shared by the records made of a required text "code" and a required
// text "message" (Success and Error): each passes its two fields.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/openapi/errors.hpp"

namespace tidewell::models {

// Required "code", then required "message"; the errors as one composite.
std::optional<platform::openapi::ApiError> ValidateCodeMessage(
    const std::optional<std::string>& code, const std::optional<std::string>& message);

// {"code":...,"message":...}, an unset field as null.
boost::json::value CodeMessageJson(const std::optional<std::string>& code,
                                   const std::optional<std::string>& message);

// Reads the bytes as the record named `recordName`; on success sets both fields (unset
// where absent or null), on an error leaves them as they are.
Status UnmarshalCodeMessage(std::string_view bytes, std::string_view recordName,
                            std::optional<std::string>& code, std::optional<std::string>& message);

}  // namespace tidewell::models
