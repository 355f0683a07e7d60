// The flow every operation endpoint shares, written once for any parameters record and
// handler: take the route the router matched, bind and validate the request, run the
// handler, write its reply or the error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "platform/http/handler.hpp"
#include "platform/openapi/context.hpp"
#include "platform/openapi/error_writer.hpp"
#include "platform/openapi/errors.hpp"

namespace tidewell::restapi::operations {

// Binds and validates the request into `params`; on failure writes the error reply and
// answers false. A plain function, so that the errors stay out of the operation's frame.
template <class Params>
bool BindOrRefuse(platform::openapi::Context& context, Params& params,
                  const platform::http::Request& r, platform::http::Response& rw,
                  platform::openapi::MatchedRoute& route) {
  namespace openapi = platform::openapi;
  std::optional<openapi::ApiError> err;
  if (auto errors = context.BindValidRequest(r, route); !errors.empty())
    err = openapi::ApiError::CompositeOf(std::move(errors));
  else
    err = params.BindRequest(r, route);
  if (!err) return true;
  context.RespondError(rw, r, route.entry->Produces, &route, *err);
  return false;
}

// `params` is the operation's fresh parameters record (its BindRequest fills it from the
// request); `handler->Handle(params)` answers with a responder, or null for nothing. The
// handler is reached only once the request has bound.
template <class Params, class HandlerPtr>
boost::asio::awaitable<void> ServeOperation(platform::openapi::Context& context,
                                            const HandlerPtr& handler, Params params,
                                            platform::http::Request& r,
                                            platform::http::Response& rw) {
  namespace openapi = platform::openapi;
  auto route = context.RouteInfo(r);
  if (!route) {
    openapi::ServeError(rw, r, nullptr);
    co_return;
  }
  if (!BindOrRefuse(context, params, r, rw, *route)) co_return;
  auto res = co_await handler->Handle(std::move(params));
  if (!res) {  // a handler that answered nothing
    openapi::ServeError(rw, r, nullptr);
    co_return;
  }
  context.Respond(rw, r, route->entry->Produces, &*route, *res);
}

// An endpoint of type `Endpoint` (with the fields Context and Handler) set up with both.
template <class Endpoint, class HandlerPtr>
std::shared_ptr<Endpoint> NewEndpoint(platform::openapi::Context* ctx, HandlerPtr handler) {
  auto ep = std::make_shared<Endpoint>();
  ep->Context = ctx;
  ep->Handler = std::move(handler);
  return ep;
}

}  // namespace tidewell::restapi::operations
