// NotificationRequest: one notification to deliver; the body of POST /notification and
// the value of every message on the notify topic.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/openapi/errors.hpp"

namespace tidewell::models {

// How much of a text a decoder reads.
enum class DecodeMode {
  WholeText,   // one value and nothing but white space after it
  FirstValue,  // the first value; whatever follows is not read
};

struct NotificationRequest {
  std::optional<std::string> Message;    // required
  std::optional<std::string> Recipient;  // required; a tel: or mailto: address
  std::string Subject;                   // optional; written only when not empty

  // validateMessage, then validateRecipient; a composite 422 error holding one 602 error
  // per unset field, or nothing.
  std::optional<platform::openapi::ApiError> Validate() const;

  // The JSON object: message, recipient (null when unset), subject when not empty.
  boost::json::value ToJson() const;
  // Compact JSON, <, > and & escaped, no trailing newline.
  std::expected<std::string, tidewell::Error> MarshalBinary() const;
  // Strips NUL bytes at both ends, decodes the whole text; on error leaves *this unchanged.
  Status UnmarshalBinary(std::string_view bytes);
};

// Reading rules: a key selects the field with exactly that JSON key, else the one equal
// ignoring case; unknown keys skipped; later duplicates win; null leaves a field unset;
// a member of another type than string is an error but the other members keep their
// values; a top-level value that is neither object nor null, or text that is not JSON,
// sets nothing. `read` fails with the first reason found. The record is kept beside it
// even then: what was read still goes through the same checks and shows in log lines.
struct DecodedNotificationRequest {
  NotificationRequest record;
  Status read;
};
DecodedNotificationRequest DecodeNotificationRequest(std::string_view text, DecodeMode mode);

// Same rules, from an already parsed value.
Status ReadNotificationRequest(const boost::json::value& value, NotificationRequest& out);

// "{Message:<m> Recipient:<r> Subject:<s>}", an unset field as <nil>.
std::string RenderNotificationRequest(const NotificationRequest& request);

}  // namespace tidewell::models
