// GET /notification: the endpoint, its handler interface and the function adapter.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "platform/http/handler.hpp"
#include "platform/openapi/context.hpp"
#include "swagger_gen/restapi/operations/notification/get_notification_parameters.hpp"
#include "swagger_gen/restapi/operations/notification/get_notification_responses.hpp"

namespace tidewell::restapi::operations::notification {

using ResponderPtr = std::unique_ptr<platform::openapi::Responder>;

// The seam between the HTTP flow and the code that looks up notifications: it receives bound
// parameters and returns a reply without writing to the response.
class GetNotificationHandler {
 public:
  virtual ~GetNotificationHandler() = default;
  // The HTTPRequest inside params is a plain pointer to the request being served, so it must not
  // be kept beyond that request.
  virtual boost::asio::awaitable<ResponderPtr> Handle(GetNotificationParams params) = 0;
};

// Adapts a callable to the handler interface, so that a lambda can be assigned to the registry.
class GetNotificationHandlerFunc : public GetNotificationHandler {
 public:
  using Func = std::function<boost::asio::awaitable<ResponderPtr>(GetNotificationParams)>;
  // An empty function is accepted here but makes Handle throw std::bad_function_call.
  explicit GetNotificationHandlerFunc(Func fn) : fn_(std::move(fn)) {}
  boost::asio::awaitable<ResponderPtr> Handle(GetNotificationParams params) override;

 private:
  Func fn_;
};

// Get the last notifications sent.
class GetNotification {
 public:
  platform::openapi::Context* Context = nullptr;  // owned by the registry
  // Shared with the registry. Assigning a new handler there later does not change this copy.
  std::shared_ptr<GetNotificationHandler> Handler;

  boost::asio::awaitable<void> ServeHTTP(platform::http::Request& r, platform::http::Response& rw);
};

std::shared_ptr<GetNotification> NewGetNotification(
    platform::openapi::Context* ctx, std::shared_ptr<GetNotificationHandler> handler);

}  // namespace tidewell::restapi::operations::notification
