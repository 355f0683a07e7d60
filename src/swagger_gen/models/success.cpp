/*
 * Binds the record's two optional texts to the shared checks, JSON building and decoding; its name
 * goes along so that a type mismatch found while decoding names this record in the error.
 */
#include "swagger_gen/models/success.hpp"

#include "platform/json/json_writer.hpp"
#include "swagger_gen/models/code_message.hpp"

namespace tidewell::models {

std::optional<platform::openapi::ApiError> Success::Validate() const {
  return ValidateCodeMessage(Code, Message);
}

boost::json::value Success::ToJson() const { return CodeMessageJson(Code, Message); }

std::expected<std::string, tidewell::Error> Success::MarshalBinary() const {
  return platform::json::Write(ToJson());
}

Status Success::UnmarshalBinary(std::string_view bytes) {
  return UnmarshalCodeMessage(bytes, "Success", Code, Message);
}

}  // namespace tidewell::models
