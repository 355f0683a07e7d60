#include "pkg/services/mail_service.hpp"

#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/secrets.hpp"
#include "platform/log/log.hpp"
#include "platform/smtp/smtp_client.hpp"

namespace tidewell::services {

namespace smtp = tidewell::platform::smtp;

boost::asio::awaitable<Status> SendEmail(std::string recipientEmail, std::string mailSubject,
                                         std::string mailBody) {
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
    sent = co_await smtp::SendMail(std::move(address), std::move(auth), settings.FromAddress,
                                   std::move(to), std::move(message));
  }
  // A server's reply may echo a secret; the text goes to the caller and the log.
  if (!sent) sent = Fail(config::MaskSecrets(sent.error().message));
  if (!sent) log::Errorf("smtp error: %s", sent.error().message);
  co_return sent;
}

}  // namespace tidewell::services
