// E-mail delivery through the configured SMTP submission server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "platform/error/error.hpp"

namespace tidewell::services {

// Sends one plain-text e-mail.
boost::asio::awaitable<Status> SendEmail(std::string recipientEmail, std::string mailSubject,
                                         std::string mailBody);

}  // namespace tidewell::services
