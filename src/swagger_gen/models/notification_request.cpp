/*
 * Checks, encodes and decodes one notification record. Text is parsed into a JSON value and read
 * into the fields; the way back builds an object and writes it as text. Decoding does not run
 * Validate, so a record lacking a required field can be read without error. UnmarshalBinary
 * replaces the record only after a successful read, whereas DecodeNotificationRequest hands back a
 * partly filled one beside the failure.
 */
#include "swagger_gen/models/notification_request.hpp"

#include <array>
#include <boost/json/object.hpp>
#include <vector>

#include "platform/json/json_reader.hpp"
#include "platform/json/json_writer.hpp"
#include "swagger_gen/models/record_reading.hpp"

namespace tidewell::models {

using platform::openapi::ApiError;

namespace {

// An empty text counts as set; only an unset optional is refused.
std::optional<ApiError> validateMessage(const NotificationRequest& r) {
  if (!r.Message) return ApiError::Required("message", "body");
  return std::nullopt;
}

std::optional<ApiError> validateRecipient(const NotificationRequest& r) {
  if (!r.Recipient) return ApiError::Required("recipient", "body");
  return std::nullopt;
}

boost::json::value nullableJson(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return boost::json::value(*text);
}

}  // namespace

std::optional<ApiError> NotificationRequest::Validate() const {
  std::vector<ApiError> errors;
  // The order of this list is the order of the errors in the composite.
  for (auto check : {validateMessage, validateRecipient}) {
    if (auto e = check(*this)) errors.push_back(std::move(*e));
  }
  if (errors.empty()) return std::nullopt;
  return ApiError::CompositeOf(std::move(errors));
}

boost::json::value NotificationRequest::ToJson() const {
  boost::json::object o;
  o["message"] = nullableJson(Message);
  o["recipient"] = nullableJson(Recipient);
  if (!Subject.empty()) o["subject"] = Subject;
  return o;
}

std::expected<std::string, tidewell::Error> NotificationRequest::MarshalBinary() const {
  return platform::json::Write(ToJson());
}

Status NotificationRequest::UnmarshalBinary(std::string_view bytes) {
  // NUL bytes are stripped here only; DecodeNotificationRequest parses its text as given.
  auto decoded = DecodeNotificationRequest(StripNulBytes(bytes), DecodeMode::WholeText);
  if (!decoded.read) return decoded.read;
  *this = std::move(decoded.record);
  return {};
}

DecodedNotificationRequest DecodeNotificationRequest(std::string_view text, DecodeMode mode) {
  DecodedNotificationRequest out;
  auto value = mode == DecodeMode::WholeText ? platform::json::ParseWhole(text)
                                             : platform::json::ParseFirst(text);
  if (!value) {
    out.read = std::unexpected(std::move(value.error()));
    return out;
  }
  // Fields read around a mismatch stay in the record: {"message":5,"recipient":"tel:1"} gives a
  // failed read with the recipient set.
  out.read = ReadNotificationRequest(*value, out.record);
  return out;
}

// Writes straight into `out`, and a field with no member in the value keeps what it held, so pass
// a fresh record unless merging is wanted.
Status ReadNotificationRequest(const boost::json::value& value, NotificationRequest& out) {
  const std::array<TextField, 3> fields{{
      {.key = "message", .nullable = &out.Message},
      {.key = "recipient", .nullable = &out.Recipient},
      {.key = "subject", .plain = &out.Subject},
  }};
  return ReadTextFields(value, "NotificationRequest", fields);
}

std::string RenderNotificationRequest(const NotificationRequest& request) {
  const auto show = [](const std::optional<std::string>& t) { return t ? *t : "<nil>"; };
  return "{Message:" + show(request.Message) + " Recipient:" + show(request.Recipient) +
         " Subject:" + request.Subject + "}";
}

}  // namespace tidewell::models
