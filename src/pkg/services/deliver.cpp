/*
 * Takes one notification from its recipient to an outcome in a single coroutine. The channel
 * choice comes first, then the check for a message, then the send, and a refusal at either check
 * returns before anything is sent. Each path records its metric, logs in the words of its intake
 * and builds the outcome the caller reports. The two intakes share this path and differ in which
 * recipient marker wins and in the table of log lines.
 */
#include "pkg/services/deliver.hpp"

#include <optional>
#include <utility>

#include "pkg/services/delivery_retry.hpp"
#include "platform/json/json_writer.hpp"
#include "platform/log/log.hpp"

namespace tidewell::services {

namespace {

namespace asio = boost::asio;
using Result = DeliveryOutcome::Result;

// What one intake logs of its deliveries; a null line is not logged.
struct Words {
  const char* invalidContact;  // the request as rendered, the error
  const char* missingMessage;  // the request as rendered
  const char* smsFailed;       // the error
  const char* emailFailed;     // the error
  log::Level sentLevel;
  const char* smsSent;  // the gateway reply's print form
  const char* emailSent;
};

constexpr Words kRestWords{
    nullptr,
    nullptr,
    "Failed sending SMS %+v",
    "Failed sending email %+v",
    log::Level::Info,
    "Successfully sent SMS %v",
    "Successfully sent Email",
};

constexpr Words kQueueWords{
    "Invalid notification contact %+v, %+v",
    "Notification message is missing for %+v",
    "Error in sending SMS %+v",
    "Error in sending Email %+v",
    log::Level::Debug,
    "SMS sent response %+v",
    "Email sent successfully",
};

const Words& wordsOf(Intake intake) { return intake == Intake::Rest ? kRestWords : kQueueWords; }

// The line is formatted before the message moves into the outcome; the other way round it would
// log an emptied text.
DeliveryOutcome failed(const char* line, std::string_view position, Error error, bool cut) {
  LogDeliveryError(position, log::Sprintf(line, error.message));
  return DeliveryOutcome{Result::Failed, std::move(error.message), error.outcome, cut};
}

template <class... A>
void logSent(log::Level level, const char* line, const A&... args) {
  // The level is checked first, so a disabled debug line costs no formatting.
  if (log::Enabled(level)) log::Write(level, log::Sprintf(line, args...));
}

}  // namespace

std::expected<Route, Error> ChooseChannel(std::string_view recipient, Intake intake) {
  if (intake == Intake::Rest) {
    // Finding the number is itself the choice here: a recipient with both markers returns as SMS
    // before the e-mail marker is looked for.
    if (auto number = GetMobileNumber(recipient)) return Route{Channel::Sms, std::move(*number)};
    if (auto address = GetEmailId(recipient)) return Route{Channel::Email, std::move(*address)};
    return Fail("invalid message type");
  }
  auto channel = GetChannel(recipient);
  if (!channel) return std::unexpected(std::move(channel.error()));
  auto address = *channel == Channel::Sms ? GetMobileNumber(recipient) : GetEmailId(recipient);
  return Route{*channel, std::move(*address)};  // the marker GetChannel found is there
}

// The request and context are taken by value, so they live in the coroutine's frame across every
// suspension; the message and address lent to the send below depend on that.
asio::awaitable<DeliveryOutcome> Deliver(models::NotificationRequest request, Intake intake,
                                         DeliveryContext context) {
  const Words& words = wordsOf(intake);
  // An absent recipient is treated as an empty one, which names no channel and is refused.
  auto route = ChooseChannel(request.Recipient.value_or(""), intake);
  if (!route) {
    metrics::NotificationRefused(intake, std::nullopt);
    if (words.invalidContact)
      LogDeliveryError(context.position, log::Sprintf(words.invalidContact,
                                                      models::RenderNotificationRequest(request),
                                                      route.error().message));
    // The error text is moved only here, after the log line above has read it.
    co_return DeliveryOutcome{Result::Refused, std::move(route.error().message)};
  }
  // The API's validation has required the message already; the queue's requests come as sent.
  if (!request.Message) {
    metrics::NotificationRefused(intake, route->channel);
    if (words.missingMessage)
      LogDeliveryError(context.position, log::Sprintf(words.missingMessage,
                                                      models::RenderNotificationRequest(request)));
    co_return DeliveryOutcome{Result::Refused, "notification message is missing"};
  }
  const std::string& message = *request.Message;
  bool cut = false;
  if (route->channel == Channel::Sms) {
    // Called once per delivery, not once per attempt, because the retries happen inside the send
    // below.
    if (context.beforeSms) context.beforeSms(route->address, message);
    // Spans all attempts and the waits between them. If the send throws, Finished is not reached
    // and the destructor records the failure.
    metrics::Delivery delivery(intake, Channel::Sms);
    SmsResult result =
        co_await SendSMSWithRetriesBorrowing(route->address, message, context.deadline, &cut);
    delivery.Finished(result.has_value());
    if (!result) co_return failed(words.smsFailed, context.position, result.error().error, cut);
    // The service made the reply's print form already; the same text is logged and replied.
    std::string printed = *result ? (*result)->printed : platform::json::PrintForm(nullptr);
    // A successful send may carry no reply object; the text is then the print form of null, so the
    // outcome still has its usual shape.
    logSent(words.sentLevel, words.smsSent, printed);
    co_return DeliveryOutcome{Result::Delivered, "Successfully sent SMS " + printed};
  }
  // Created only now that the request can be sent, so a refusal does not also count as a failed
  // delivery.
  metrics::Delivery delivery(intake, Channel::Email);
  Status sent = co_await SendEmailWithRetries(route->address, request.Subject, message,
                                              context.deadline, &cut);
  delivery.Finished(sent.has_value());
  if (!sent) co_return failed(words.emailFailed, context.position, sent.error(), cut);
  logSent(words.sentLevel, words.emailSent);
  co_return DeliveryOutcome{Result::Delivered, "Successfully sent Email "};
}

void LogDeliveryError(std::string_view position, std::string_view line) {
  if (position.empty()) {
    log::Error(line);
  } else {
    // Position "p" and line "x" give "p: x".
    log::Error(std::string(position) + ": " + std::string(line));
  }
}

}  // namespace tidewell::services
