/*
 * Connects GET /health to whatever handler the endpoint holds: NewGetHealth pairs that handler
 * with the routing context, and ServeHTTP starts the shared ServeOperation flow with a blank
 * parameters record.
 */
#include "swagger_gen/restapi/operations/health/get_health.hpp"

#include "swagger_gen/restapi/operations/serve_operation.hpp"

namespace tidewell::restapi::operations::health {

boost::asio::awaitable<ResponderPtr> GetHealthHandlerFunc::Handle(GetHealthParams params) {
  return fn_(std::move(params));
}

boost::asio::awaitable<void> GetHealth::ServeHTTP(platform::http::Request& r,
                                                  platform::http::Response& rw) {
  // ServeOperation holds Handler, r and rw by reference, so the endpoint, request and response
  // must outlive the awaitable.
  return ServeOperation(*Context, Handler, NewGetHealthParams(), r, rw);
}

std::shared_ptr<GetHealth> NewGetHealth(platform::openapi::Context* ctx,
                                        std::shared_ptr<GetHealthHandler> handler) {
  return NewEndpoint<GetHealth>(ctx, std::move(handler));
}

}  // namespace tidewell::restapi::operations::health
