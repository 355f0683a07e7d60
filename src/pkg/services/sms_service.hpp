// SMS delivery through the configured HTTP SMS gateway.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tidewell::services {

struct SmsResult {
  std::optional<boost::json::object> response;  // the gateway's reply on confirmed success
  std::string responseText;                      // response in print form (map[...]) when set
  std::optional<std::string> error;              // set when the delivery failed
  // Of a failure that had a reply: its status and Retry-After header, for retry decisions.
  // A failure without a reply leaves the status at 0.
  long status = 0;
  std::string retryAfter;
};

// The gateway's JSON request body from SmsAPI.RequestTemplate, or nothing.
std::optional<boost::json::object> GetSmsRequestPayload(std::string_view message,
                                                        std::string_view mobileNumber);

// Sends one SMS; suspends the caller for the whole exchange (at most 120 s).
boost::asio::awaitable<SmsResult> SendSMS(std::string mobileNumber, std::string message);

}  // namespace tidewell::services
