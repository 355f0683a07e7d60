// Recipient addresses: "tel:" selects SMS, "mailto:" selects e-mail, wherever the marker
// stands in the text.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace tidewell::services {

// The ways a notification can be delivered.
enum class Channel { Sms, Email };

// When a delivery must have ended at the latest (for a REST caller: before the server's
// write timeout cuts its reply off); none: the channel's own limits alone.
using DeliveryDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Email when the text holds "mailto:", else Sms when it holds "tel:", else the error
// "invalid contact type".
std::expected<Channel, Error> GetChannel(std::string_view raw);
// GetChannel's answer as text: "email" or "sms"; the same error.
std::expected<std::string, Error> GetContactType(std::string_view raw);
// The text after the first "tel:", up to the next "tel:" or the end; else the error
// "mobile number not available".
std::expected<std::string, Error> GetMobileNumber(std::string_view raw);
// The text after the first "mailto:", up to the next "mailto:" or the end; else the error
// "email id not available".
std::expected<std::string, Error> GetEmailId(std::string_view raw);

}  // namespace tidewell::services
