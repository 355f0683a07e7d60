#include "pkg/services/mail_service.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "platform/log/log.hpp"
#include "platform/smtp/smtp_client.hpp"

namespace tidewell::services {

namespace smtp = tidewell::platform::smtp;

namespace {

// The SMTP client's settings for a dialogue that must end by the deadline, if any.
smtp::Options mailOptions(DeliveryDeadline deadline) {
  using std::chrono::milliseconds;
  smtp::Options options;
  if (deadline) {
    const auto left = std::chrono::ceil<milliseconds>(*deadline - std::chrono::steady_clock::now());
    options.totalTimeout = std::clamp(left, milliseconds(1), options.totalTimeout);
  }
  return options;
}

}  // namespace

boost::asio::awaitable<Status> SendEmail(std::string recipientEmail, std::string mailSubject,
                                         std::string mailBody, DeliveryDeadline deadline) {
  const auto& settings = config::Config.EmailSMTP;
  if (!settings.Enable) {
    log::Infof("EMAIL notifier disabled");
    co_return Status{};
  }

  std::string message = "From: " + settings.FromAddress + "\n" + "To: " + recipientEmail + "\n" +
                        "Subject: " + mailSubject + "\n" + "\n" + mailBody;

  // The subject becomes a header line, so it obeys the same rule as the addresses.
  Status sent = smtp::ValidateLine(mailSubject);
  if (sent) {
    const std::string& host = settings.Host;
    std::string address =
        (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + settings.Port;
    smtp::PlainAuth auth{"", settings.FromAddress, settings.Password, host};
    std::vector<std::string> to{std::move(recipientEmail)};
    smtp::Options options = mailOptions(deadline);
    sent = co_await smtp::SendMail(std::move(address), std::move(auth), settings.FromAddress,
                                   std::move(to), std::move(message), std::move(options));
  }
  if (!sent) log::Errorf("smtp error: %s", sent.error().message);
  co_return sent;
}

}  // namespace tidewell::services
