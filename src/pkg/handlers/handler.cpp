#include "pkg/handlers/handler.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "config/config.hpp"
#include "pkg/handlers/idempotent_post.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/services/deliver.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace tidewell::handlers {

namespace ops = restapi::operations;

namespace {

// Longest text the sent-message log keeps of one message, in bytes.
constexpr std::size_t kKeptMessageBytes = 1024;

// The sent-message log: mobile number -> text of the last SMS attempted to it. It keeps
// Config.TrackNotificationsMax numbers (the one stored longest ago goes first) and 1 kB of
// each text; the GET reply's body is made once per change and shared by its callers.
class SentLog {
 public:
  void Store(const std::string& number, std::string_view message) {
    std::string kept(message.substr(0, platform::text::Utf8PrefixLength(message, kKeptMessageBytes)));
    const auto limit = static_cast<std::size_t>(std::max(config::Config.TrackNotificationsMax, 1));
    std::lock_guard lock(mutex_);
    const std::uint64_t stored = ++version_;
    auto [it, fresh] = entries_.try_emplace(number);
    if (!fresh) order_.erase(it->second.stored);
    it->second = Entry{std::move(kept), stored};
    order_.emplace(stored, number);
    while (entries_.size() > limit) {
      entries_.erase(order_.begin()->second);
      order_.erase(order_.begin());
    }
  }

  // The body `producer` writes for the log as one JSON object, numbers in ascending order.
  std::shared_ptr<const std::string> Body(const platform::openapi::Producer& producer) {
    std::lock_guard rendering(renderMutex_);  // callers at the same time share one body
    boost::json::object payload;
    std::uint64_t version = 0;
    {
      std::lock_guard lock(mutex_);
      if (rendered_ && renderedVersion_ == version_) return rendered_;
      version = version_;
      for (const auto& [number, entry] : entries_) payload[number] = entry.text;
    }
    auto body = std::make_shared<std::string>();
    producer(*body, boost::json::value(std::move(payload)));
    rendered_ = std::move(body);
    renderedVersion_ = version;
    return rendered_;
  }

 private:
  struct Entry {
    std::string text;
    std::uint64_t stored = 0;  // when, in store order
  };
  std::mutex mutex_;  // guards entries_, order_ and version_
  std::map<std::string, Entry> entries_;
  std::map<std::uint64_t, std::string> order_;  // store order -> number; oldest first
  std::uint64_t version_ = 0;
  std::mutex renderMutex_;  // guards rendered_ and renderedVersion_
  std::shared_ptr<const std::string> rendered_;
  std::uint64_t renderedVersion_ = 0;
};

SentLog& sentLog() {
  static SentLog log;
  return log;
}

// GET's reply with tracking on: the log's shared body.
class SentLogOK : public platform::openapi::Responder {
 public:
  void WriteResponse(platform::http::Response& rw,
                     const platform::openapi::Producer& producer) override {
    rw.status = 200;
    rw.body = *sentLog().Body(producer);
  }
};

// Written at start-up, before serving; read by every request afterwards.
std::chrono::nanoseconds plainWriteTimeout{0};
std::chrono::nanoseconds tlsWriteTimeout{0};

// When a delivery for this request must end: the server's write timeout runs from the end of
// the request's head, a little before the handler starts; the margin covers that and the
// reply's own write.
services::DeliveryDeadline replyDeadline(const platform::http::Request* request) {
  const auto timeout = request && request->tls ? tlsWriteTimeout : plainWriteTimeout;
  if (timeout.count() <= 0) return std::nullopt;
  const auto margin = std::min<std::chrono::nanoseconds>(std::chrono::seconds(2), timeout / 10);
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout - margin);
}

}  // namespace

void SetReplyWriteTimeouts(std::chrono::nanoseconds plain, std::chrono::nanoseconds tls) {
  plainWriteTimeout = plain;
  tlsWriteTimeout = tls;
}
static boost::asio::awaitable<DeliveredReply> deliverNotification(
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
  DeliveredReply delivered = co_await deliverNotification(std::move(params));
  co_return std::move(delivered.reply);
}

// The delivery of one request, as without an idempotency key.
static boost::asio::awaitable<DeliveredReply> deliverNotification(
    ops::notification::PostNotificationParams params) {
  if (!params.Body) {
    metrics::NotificationRefused(metrics::Source::Rest, std::nullopt);
    co_return DeliveredReply{badNotificationRequest("body is required")};
  }
  services::DeliveryContext context{
      .deadline = replyDeadline(params.HTTPRequest),
      .position = {},
      // The sent-message log is the REST intake's alone: every SMS attempt, before sending.
      .beforeSms = [](const std::string& number,
                      const std::string& message) { sentLog().Store(number, message); },
  };
  services::DeliveryOutcome delivered =
      co_await services::Deliver(*params.Body, services::Intake::Rest, std::move(context));
  if (delivered.Delivered()) co_return DeliveredReply{successResponse(std::move(delivered.text))};
  co_return DeliveredReply{badNotificationRequest(std::move(delivered.text)), delivered.outcome};
}

boost::asio::awaitable<ResponderPtr> getLastSentNotifications(
    ops::notification::GetNotificationParams) {
  if (config::Config.TrackNotifications) co_return std::make_unique<SentLogOK>();
  auto ok = std::make_unique<ops::notification::GetNotificationOK>();
  ok->SetPayload(boost::json::object{});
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
