// POST /notification: the endpoint, its handler interface and the function adapter.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "platform/http/handler.hpp"
#include "platform/openapi/context.hpp"
#include "swagger_gen/restapi/operations/notification/post_notification_parameters.hpp"
#include "swagger_gen/restapi/operations/notification/post_notification_responses.hpp"

namespace tidewell::restapi::operations::notification {

using ResponderPtr = std::unique_ptr<platform::openapi::Responder>;

// The contract for sending a notification. Bodies that fail to decode or validate are answered by
// ServeOperation and do not get this far.
class PostNotificationHandler {
 public:
  virtual ~PostNotificationHandler() = default;
  // params.Body may be unset, because a request without a body binds without error, so check it
  // before use.
  virtual boost::asio::awaitable<ResponderPtr> Handle(PostNotificationParams params) = 0;
};

// Wraps a callable as a handler, as the registry does for its not-implemented default.
class PostNotificationHandlerFunc : public PostNotificationHandler {
 public:
  using Func = std::function<boost::asio::awaitable<ResponderPtr>(PostNotificationParams)>;
  explicit PostNotificationHandlerFunc(Func fn) : fn_(std::move(fn)) {}
  boost::asio::awaitable<ResponderPtr> Handle(PostNotificationParams params) override;

 private:
  // Keeps the callable, and with it any lambda captures, alive for as long as the handler exists.
  Func fn_;
};

// Notify the intended person using different channels.
class PostNotification {
 public:
  platform::openapi::Context* Context = nullptr;  // owned by the registry
  // Held by shared ownership, so the handler lives at least as long as the endpoint that calls it.
  std::shared_ptr<PostNotificationHandler> Handler;

  boost::asio::awaitable<void> ServeHTTP(platform::http::Request& r, platform::http::Response& rw);
};

std::shared_ptr<PostNotification> NewPostNotification(
    platform::openapi::Context* ctx, std::shared_ptr<PostNotificationHandler> handler);

}  // namespace tidewell::restapi::operations::notification
