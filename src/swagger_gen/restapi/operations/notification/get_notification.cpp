/*
 * Connects GET /notification to its handler. NewGetNotification stores the context and handler in
 * an endpoint, and ServeHTTP passes both, with a blank parameters record, to the shared
 * ServeOperation flow.
 */
#include "swagger_gen/restapi/operations/notification/get_notification.hpp"

#include "swagger_gen/restapi/operations/serve_operation.hpp"

namespace tidewell::restapi::operations::notification {

boost::asio::awaitable<ResponderPtr> GetNotificationHandlerFunc::Handle(
    GetNotificationParams params) {
  return fn_(std::move(params));
}

boost::asio::awaitable<void> GetNotification::ServeHTTP(platform::http::Request& r,
                                                        platform::http::Response& rw) {
  // This is not a coroutine itself: it hands on the awaitable, which still refers to Handler, r
  // and rw while it runs.
  return ServeOperation(*Context, Handler, NewGetNotificationParams(), r, rw);
}

std::shared_ptr<GetNotification> NewGetNotification(
    platform::openapi::Context* ctx, std::shared_ptr<GetNotificationHandler> handler) {
  return NewEndpoint<GetNotification>(ctx, std::move(handler));
}

}  // namespace tidewell::restapi::operations::notification
