// E-mail delivery through the configured SMTP submission server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "pkg/services/utils.hpp"
#include "platform/error/error.hpp"

namespace tidewell::services {

// Sends one plain-text e-mail; the dialogue ends within 120 s and never past the deadline.
boost::asio::awaitable<Status> SendEmail(std::string recipientEmail, std::string mailSubject,
                                         std::string mailBody,
                                         DeliveryDeadline deadline = std::nullopt);

}  // namespace tidewell::services
