/*
 * Forwards the record's checks, JSON building and decoding to the shared code-and-message
 * functions, passing its two fields and, for decoding errors, its record name; marshalling writes
 * the ToJson value as text.
 */
#include "swagger_gen/models/error.hpp"

#include "platform/json/json_writer.hpp"
#include "swagger_gen/models/code_message.hpp"

namespace tidewell::models {

std::optional<platform::openapi::ApiError> Error::Validate() const {
  return ValidateCodeMessage(Code, Message);
}

boost::json::value Error::ToJson() const { return CodeMessageJson(Code, Message); }

std::expected<std::string, tidewell::Error> Error::MarshalBinary() const {
  return platform::json::Write(ToJson());
}

Status Error::UnmarshalBinary(std::string_view bytes) {
  return UnmarshalCodeMessage(bytes, "Error", Code, Message);
}

}  // namespace tidewell::models
