/*
 * Connects POST /notification to its handler. The endpoint made by NewPostNotification passes its
 * context, its handler and a blank parameters record to ServeOperation, which decodes the body
 * before the handler runs.
 */
#include "swagger_gen/restapi/operations/notification/post_notification.hpp"

#include "swagger_gen/restapi/operations/serve_operation.hpp"

namespace tidewell::restapi::operations::notification {

boost::asio::awaitable<ResponderPtr> PostNotificationHandlerFunc::Handle(
    PostNotificationParams params) {
  // Moved because the parameters can carry a whole decoded body.
  return fn_(std::move(params));
}

boost::asio::awaitable<void> PostNotification::ServeHTTP(platform::http::Request& r,
                                                         platform::http::Response& rw) {
  return ServeOperation(*Context, Handler, NewPostNotificationParams(), r, rw);
}

std::shared_ptr<PostNotification> NewPostNotification(
    platform::openapi::Context* ctx, std::shared_ptr<PostNotificationHandler> handler) {
  return NewEndpoint<PostNotification>(ctx, std::move(handler));
}

}  // namespace tidewell::restapi::operations::notification
