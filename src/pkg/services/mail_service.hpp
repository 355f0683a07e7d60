// E-mail delivery through the configured SMTP submission server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "config/config.hpp"
#include "pkg/services/utils.hpp"
#include "platform/error/error.hpp"

namespace tidewell::services {

// Sends one plain-text e-mail; the dialogue ends within 120 s and never past the deadline.
boost::asio::awaitable<Status> SendEmail(std::string recipientEmail, std::string mailSubject,
                                         std::string mailBody,
                                         DeliveryDeadline deadline = std::nullopt);
// The same through the given server (EmailSMTP's host and port in the call above).
boost::asio::awaitable<Status> SendEmail(std::string recipientEmail, std::string mailSubject,
                                         std::string mailBody, config::SmtpServer server,
                                         DeliveryDeadline deadline = std::nullopt);

}  // namespace tidewell::services
