#include "pkg/services/mail_service.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/secrets.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "platform/smtp/smtp_client.hpp"

namespace tidewell::services {

namespace smtp = tidewell::platform::smtp;

namespace {

// Longest header line the mail standard allows (CR LF not counted), and the length folded
// lines are kept to where the text allows.
constexpr std::size_t kMaxLine = 998;
constexpr std::size_t kFoldAt = 78;
// Text bytes of one encoded word: "=?UTF-8?B?" + base64 of 45 bytes + "?=" is 76 long.
constexpr std::size_t kEncodedChunk = 45;

// The header line "<name>: <value>" as sent. A line within the standard's limit stays as it
// is; a longer one is folded (a line end put before a blank, so that unfolding gives the
// text back) to lines of about 78 characters, and a word too long for any line is carried
// in encoded words of whole characters, each on a line of its own.
std::string headerLine(std::string_view name, std::string_view value) {
  std::string line = std::string(name) + ": ";
  if (line.size() + value.size() <= kMaxLine) return line.append(value);
  std::size_t width = line.size();
  std::size_t at = 0;
  while (at < value.size()) {
    // One segment: the blanks before a word, then the word.
    std::size_t wordStart = value.find_first_not_of(" \t", at);
    if (wordStart == std::string_view::npos) wordStart = value.size();
    std::size_t wordEnd = value.find_first_of(" \t", wordStart);
    if (wordEnd == std::string_view::npos) wordEnd = value.size();
    std::string_view blanks = value.substr(at, wordStart - at);
    std::string_view word = value.substr(wordStart, wordEnd - wordStart);
    at = wordEnd;
    if (name.size() + 3 + word.size() <= kMaxLine) {
      if (!blanks.empty() && width + blanks.size() + word.size() > kFoldAt) {
        line += '\n';
        width = 0;
      }
      line.append(blanks).append(word);
      width += blanks.size() + word.size();
      continue;
    }
    // The blanks before the first encoded word are the text's own (the line is folded at
    // them); those between encoded words are dropped by the receiver.
    if (!blanks.empty()) line.append("\n").append(blanks);
    for (bool first = true; !word.empty(); first = false) {
      std::size_t n = platform::text::Utf8PrefixLength(word, kEncodedChunk);
      if (n == 0) n = kEncodedChunk;  // no character there, only stray bytes: cut them anyway
      if (!first) line.append("\n ");
      line.append("=?UTF-8?B?").append(smtp::EncodeBase64(word.substr(0, n))).append("?=");
      word.remove_prefix(n);
    }
    width = kFoldAt;  // what follows starts a line of its own
  }
  return line;
}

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
  return SendEmail(
      std::move(recipientEmail), std::move(mailSubject), std::move(mailBody),
      config::SmtpServer{config::Config.EmailSMTP.Host, config::Config.EmailSMTP.Port}, deadline);
}

boost::asio::awaitable<Status> SendEmail(std::string recipientEmail, std::string mailSubject,
                                         std::string mailBody, config::SmtpServer server,
                                         DeliveryDeadline deadline) {
  const auto& settings = config::Config.EmailSMTP;
  if (!settings.Enable) {
    log::Infof("EMAIL notifier disabled");
    co_return Status{};
  }

  std::string message = "From: " + settings.FromAddress + "\n" + "To: " + recipientEmail + "\n" +
                        headerLine("Subject", mailSubject) + "\n" + "\n" + mailBody;

  // The subject becomes a header line, so it obeys the same rule as the addresses; the
  // recipient is one address, or it would add envelope parameters or recipients.
  Status sent = smtp::ValidateLine(mailSubject);
  if (sent) sent = smtp::ValidateLine(recipientEmail);
  if (sent) sent = smtp::ValidateAddress(recipientEmail);
  if (sent) {
    const std::string& host = server.Host;
    std::string address =
        (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + server.Port;
    smtp::PlainAuth auth{"", settings.FromAddress, settings.Password, host};
    std::vector<std::string> to{std::move(recipientEmail)};
    smtp::Options options = mailOptions(deadline);
    sent = co_await smtp::SendMail(std::move(address), std::move(auth), settings.FromAddress,
                                   std::move(to), std::move(message), std::move(options));
  }
  // A server's reply may echo a secret; the text goes to the caller and the log.
  if (!sent) sent.error().message = config::MaskSecrets(sent.error().message);
  if (!sent) log::Errorf("smtp error: %s", sent.error().message);
  co_return sent;
}

}  // namespace tidewell::services
