// GET /health: the endpoint, its handler interface and the function adapter.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "platform/http/handler.hpp"
#include "platform/openapi/context.hpp"
#include "swagger_gen/restapi/operations/health/get_health_parameters.hpp"
#include "swagger_gen/restapi/operations/health/get_health_responses.hpp"

namespace tidewell::restapi::operations::health {

using ResponderPtr = std::unique_ptr<platform::openapi::Responder>;

// The contract an implementation of the operation fulfils. ServeOperation calls it only after the
// request has bound.
class GetHealthHandler {
 public:
  virtual ~GetHealthHandler() = default;
  // A null responder counts as no answer, and ServeOperation then goes to ServeError instead of
  // Respond.
  virtual boost::asio::awaitable<ResponderPtr> Handle(GetHealthParams params) = 0;
};

// Lets a plain callable stand in for a handler subclass; the registry installs its placeholder
// this way.
class GetHealthHandlerFunc : public GetHealthHandler {
 public:
  using Func = std::function<boost::asio::awaitable<ResponderPtr>(GetHealthParams)>;
  explicit GetHealthHandlerFunc(Func fn) : fn_(std::move(fn)) {}
  boost::asio::awaitable<ResponderPtr> Handle(GetHealthParams params) override;

 private:
  // If the callable is a coroutine lambda, its captures live in here, so this object must outlive
  // the awaitable it returned.
  Func fn_;
};

// Get the health status.
class GetHealth {
 public:
  platform::openapi::Context* Context = nullptr;  // owned by the registry
  // Must be set before a request arrives, since ServeOperation calls through it without a null
  // check.
  std::shared_ptr<GetHealthHandler> Handler;

  boost::asio::awaitable<void> ServeHTTP(platform::http::Request& r, platform::http::Response& rw);
};

std::shared_ptr<GetHealth> NewGetHealth(platform::openapi::Context* ctx,
                                        std::shared_ptr<GetHealthHandler> handler);

}  // namespace tidewell::restapi::operations::health
