// SMS delivery through the configured HTTP SMS gateway.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/services/utils.hpp"
#include "platform/error/error.hpp"

namespace tidewell::services {

// A failed delivery. Retries judge more than its message: a failure that had a reply keeps
// that reply's status and Retry-After header; one without a reply leaves the status at 0.
struct SmsFailure {
  Error error;
  long status = 0;
  std::string retryAfter;
};

// The gateway's reply when it confirmed delivery, with its print form (map[...]) as the log
// showed it, so that callers need not print it again.
struct SmsReply {
  boost::json::object object;
  std::string printed;
};

// The confirmed reply (nothing when the gateway did not confirm, or SMS is off), or the failure.
using SmsResult = std::expected<std::optional<SmsReply>, SmsFailure>;

// One gateway as a send uses it: texts of the configuration, which outlives every send.
struct SmsGatewaySettings {
  std::string_view URL;
  std::string_view AuthKey;  // secret: never logged
  std::string_view RequestTemplate;

  // SmsAPI's gateway.
  static SmsGatewaySettings Primary();
};

// The gateway's JSON request body from SmsAPI.RequestTemplate, or nothing.
std::optional<boost::json::object> GetSmsRequestPayload(std::string_view message,
                                                        std::string_view mobileNumber);

// Sends one SMS; suspends the caller for the whole exchange (at most 120 s, and never past
// the deadline).
boost::asio::awaitable<SmsResult> SendSMS(std::string mobileNumber, std::string message,
                                          DeliveryDeadline deadline = std::nullopt);
// The same through the given gateway.
boost::asio::awaitable<SmsResult> SendSMS(std::string mobileNumber, std::string message,
                                          SmsGatewaySettings gateway,
                                          DeliveryDeadline deadline = std::nullopt);
// The same with texts the caller keeps alive until the send ends: the send copies neither.
boost::asio::awaitable<SmsResult> SendSMSBorrowing(const std::string& mobileNumber,
                                                   const std::string& message,
                                                   SmsGatewaySettings gateway,
                                                   DeliveryDeadline deadline = std::nullopt);

}  // namespace tidewell::services
