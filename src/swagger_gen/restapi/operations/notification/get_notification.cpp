#include "swagger_gen/restapi/operations/notification/get_notification.hpp"

#include "platform/openapi/error_writer.hpp"

namespace tidewell::restapi::operations::notification {

namespace openapi = platform::openapi;

boost::asio::awaitable<ResponderPtr> GetNotificationHandlerFunc::Handle(
    GetNotificationParams params) {
  co_return co_await fn_(std::move(params));
}

boost::asio::awaitable<void> GetNotification::ServeHTTP(platform::http::Request& r,
                                                        platform::http::Response& rw) {
  auto route = Context->RouteInfo(r);
  if (!route) {
    openapi::ServeError(rw, r, nullptr);
    co_return;
  }
  auto params = NewGetNotificationParams();
  std::optional<openapi::ApiError> err;
  if (auto errors = Context->BindValidRequest(r, *route); !errors.empty())
    err = openapi::ApiError::CompositeOf(std::move(errors));
  else
    err = params.BindRequest(r, *route);
  if (err) {
    Context->RespondError(rw, r, route->entry->Produces, &*route, *err);
    co_return;
  }
  auto res = co_await Handler->Handle(std::move(params));
  if (!res) {  // a handler that answered nothing
    openapi::ServeError(rw, r, nullptr);
    co_return;
  }
  Context->Respond(rw, r, route->entry->Produces, &*route, *res);
}

std::shared_ptr<GetNotification> NewGetNotification(
    platform::openapi::Context* ctx, std::shared_ptr<GetNotificationHandler> handler) {
  auto ep = std::make_shared<GetNotification>();
  ep->Context = ctx;
  ep->Handler = std::move(handler);
  return ep;
}

}  // namespace tidewell::restapi::operations::notification
