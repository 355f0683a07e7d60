#include "pkg/handlers/idempotent_post.hpp"

#include <exception>

#include "pkg/idempotency/idempotency_key.hpp"
#include "platform/log/log.hpp"
#include "platform/openapi/error_writer.hpp"
#include "swagger_gen/restapi/operations/notification/post_notification_responses.hpp"

namespace tidewell::handlers {

namespace {

namespace ops = restapi::operations;
namespace openapi = platform::openapi;
using Verdict = idempotency::Decision::Verdict;

// A refusal of the key, in the API's error reply form.
class KeyRefused : public openapi::Responder {
 public:
  KeyRefused(int status, std::string message) : status_(status), message_(std::move(message)) {}
  void WriteResponse(platform::http::Response& rw, const openapi::Producer&) override {
    rw.status = status_;
    rw.SetHeader("Content-Type", "application/json");
    rw.body = openapi::ErrorReplyBody(status_, message_);
  }

 private:
  int status_;
  std::string message_;
};

// The kept reply, written as the first one was, marked as a replay.
class Replayed : public openapi::Responder {
 public:
  explicit Replayed(ResponderPtr reply) : reply_(std::move(reply)) {}
  void WriteResponse(platform::http::Response& rw, const openapi::Producer& producer) override {
    reply_->WriteResponse(rw, producer);
    rw.SetHeader("Idempotent-Replayed", "true");
  }

 private:
  ResponderPtr reply_;
};

ResponderPtr refused(int status, std::string message) {
  return std::make_unique<KeyRefused>(status, std::move(message));
}

// What a delivery keeps for the window: a success, and a failure that may have reached the
// gateway (sending it again could deliver it twice). Any other failure keeps nothing.
std::optional<idempotency::KeptReply> keptOf(const DeliveredReply& delivered) {
  if (auto* ok = dynamic_cast<const ops::notification::PostNotificationOK*>(delivered.reply.get());
      ok && ok->Payload)
    return idempotency::KeptReply{200, ok->Payload->Message.value_or("")};
  if (delivered.outcome != Outcome::unknown) return std::nullopt;
  auto* failed =
      dynamic_cast<const ops::notification::PostNotificationBadRequest*>(delivered.reply.get());
  if (!failed || !failed->Payload) return std::nullopt;
  return idempotency::KeptReply{400, failed->Payload->Message.value_or("")};
}

// The kept reply as the first delivery wrote it.
ResponderPtr keptResponse(idempotency::KeptReply kept) {
  if (kept.status == 200) return successResponse(std::move(kept.message));
  return badNotificationRequest(std::move(kept.message));
}

}  // namespace

boost::asio::awaitable<ResponderPtr> IdempotentPost(
    idempotency::Guard& guard, ops::notification::PostNotificationParams params,
    std::string_view keyHeader, PostDelivery deliver) {
  auto key = idempotency::ParseKey(keyHeader);
  if (!key) co_return refused(400, key.error().message);
  std::string digest = idempotency::BodyDigest(params.HTTPRequest->body);
  idempotency::Decision decision = co_await guard.Begin(metrics::Source::Rest, *key, digest);
  switch (decision.verdict) {
    case Verdict::Replay:
      log::Info("Replayed idempotent request");
      co_return std::make_unique<Replayed>(keptResponse(std::move(decision.reply)));
    case Verdict::Conflict:
      co_return refused(409, "a request with this Idempotency-Key is still being delivered");
    case Verdict::Mismatch:
      co_return refused(422, "this Idempotency-Key was used for another request");
    case Verdict::Refuse:
      co_return refused(503, "the idempotency store cannot be reached; try again later");
    case Verdict::Deliver:
    case Verdict::Skip:
      break;
  }
  DeliveredReply delivered;
  std::exception_ptr fault;
  try {
    delivered = co_await deliver(std::move(params));
  } catch (...) {
    fault = std::current_exception();  // the key is freed before the fault goes on
  }
  std::optional<idempotency::KeptReply> kept;
  if (!fault) kept = keptOf(delivered);
  co_await guard.Finish(decision, std::move(*key), std::move(digest), std::move(kept));
  if (fault) std::rethrow_exception(fault);
  co_return std::move(delivered.reply);
}

}  // namespace tidewell::handlers
