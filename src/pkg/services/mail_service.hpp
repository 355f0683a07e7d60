// E-mail delivery through the configured SMTP submission server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace tidewell::services {

// Sends one plain-text e-mail; nothing (success) or the error's text.
boost::asio::awaitable<std::optional<std::string>> SendEmail(std::string recipientEmail,
                                                             std::string mailSubject,
                                                             std::string mailBody);

}  // namespace tidewell::services
