// The parameters of an operation that takes nothing from its request but keeps it.
#pragma once

#include <optional>

#include "platform/http/handler.hpp"
#include "platform/openapi/context.hpp"
#include "platform/openapi/errors.hpp"

namespace tidewell::restapi::operations {

struct RequestOnlyParams {
  const platform::http::Request* HTTPRequest = nullptr;

  // Stores the request; the operation takes nothing from it.
  std::optional<platform::openapi::ApiError> BindRequest(const platform::http::Request& request,
                                                         const platform::openapi::MatchedRoute&) {
    HTTPRequest = &request;
    return std::nullopt;
  }
};

}  // namespace tidewell::restapi::operations
