#include "pkg/handlers/handler.hpp"

#include <boost/json/object.hpp>
#include <mutex>

#include "config/config.hpp"
#include "pkg/handlers/idempotent_post.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/services/delivery_retry.hpp"
#include "pkg/services/mail_service.hpp"
#include "pkg/services/sms_service.hpp"
#include "pkg/services/utils.hpp"
#include "platform/json/json_writer.hpp"
#include "platform/log/log.hpp"

namespace tidewell::handlers {

namespace ops = restapi::operations;

namespace {

// The sent-message log: mobile number -> text of the last SMS attempted to it.
std::mutex messagesMutex;
std::map<std::string, std::string> messages;

void storeMessage(const std::string& number, const std::string& message) {
  std::lock_guard lock(messagesMutex);
  messages[number] = message;
}

std::map<std::string, std::string> copyMessages() {
  std::lock_guard lock(messagesMutex);
  return messages;
}

}  // namespace

static boost::asio::awaitable<ResponderPtr> deliverNotification(
    ops::notification::PostNotificationParams params);

void SetupHandlers(ops::TidewellAPI& api) {
  api.NotificationPostNotificationHandler =
      std::make_shared<ops::notification::PostNotificationHandlerFunc>(postNotificationHandler);
  api.NotificationGetNotificationHandler =
      std::make_shared<ops::notification::GetNotificationHandlerFunc>(getLastSentNotifications);
}

boost::asio::awaitable<ResponderPtr> postNotificationHandler(
    ops::notification::PostNotificationParams params) {
  if (auto* guard = idempotency::ServiceGuard(); guard && params.HTTPRequest)
    if (auto key = params.HTTPRequest->Header("Idempotency-Key"))
      co_return co_await IdempotentPost(*guard, std::move(params), *key, deliverNotification);
  co_return co_await deliverNotification(std::move(params));
}

// The delivery of one request, as without an idempotency key.
static boost::asio::awaitable<ResponderPtr> deliverNotification(
    ops::notification::PostNotificationParams params) {
  if (!params.Body) {
    metrics::NotificationRefused(metrics::Source::Rest, std::nullopt);
    co_return badNotificationRequest("body is required");
  }
  // Body has passed validation, so both required texts are set.
  const models::NotificationRequest& body = *params.Body;
  const std::string recipient = body.Recipient.value_or("");
  const std::string message = body.Message.value_or("");

  auto mobileNumber = services::GetMobileNumber(recipient);
  if (!mobileNumber) {
    auto emailId = services::GetEmailId(recipient);
    if (!emailId) {
      metrics::NotificationRefused(metrics::Source::Rest, std::nullopt);
      co_return badNotificationRequest("invalid message type");
    }
    metrics::Delivery delivery(metrics::Source::Rest, metrics::Channel::Email);
    auto sent = co_await services::SendEmailWithRetries(*emailId, body.Subject, message);
    delivery.Finished(sent.has_value());
    if (!sent) {
      log::Errorf("Failed sending email %+v", sent.error().message);
      co_return badNotificationRequest(sent.error().message);
    }
    log::Info("Successfully sent Email");
    co_return successResponse("Successfully sent Email ");
  }

  storeMessage(*mobileNumber, message);  // every attempt, before sending
  metrics::Delivery delivery(metrics::Source::Rest, metrics::Channel::Sms);
  auto result = co_await services::SendSMSWithRetries(*mobileNumber, message);
  delivery.Finished(result.has_value());
  if (!result) {
    log::Errorf("Failed sending SMS %+v", result.error().error.message);
    co_return badNotificationRequest(result.error().error.message);
  }
  // The service made the reply's print form already; the same text goes to the log and
  // into the reply.
  std::string text = "Successfully sent SMS ";
  text += *result ? (*result)->printed : platform::json::PrintForm(nullptr);
  log::Info(text);
  co_return successResponse(std::move(text));
}

boost::asio::awaitable<ResponderPtr> getLastSentNotifications(
    ops::notification::GetNotificationParams) {
  boost::json::object payload;
  if (config::Config.TrackNotifications) {
    for (auto& [number, text] : copyMessages()) payload[number] = text;
  }
  auto ok = std::make_unique<ops::notification::GetNotificationOK>();
  ok->SetPayload(std::move(payload));
  co_return ok;
}

ResponderPtr successResponse(std::string message) {
  auto ok = std::make_unique<ops::notification::PostNotificationOK>();
  ok->SetPayload(models::Success{.Code = "200", .Message = std::move(message)});
  return ok;
}

ResponderPtr badNotificationRequest(std::string errorText) {
  auto bad = std::make_unique<ops::notification::PostNotificationBadRequest>();
  bad->SetPayload(models::Error{.Code = "400", .Message = std::move(errorText)});
  return bad;
}

}  // namespace tidewell::handlers
