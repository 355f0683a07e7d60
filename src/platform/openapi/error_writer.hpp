// The error writer: turns a refused request's error into the JSON error reply.
#pragma once

#include <string>

#include "platform/http/handler.hpp"
#include "platform/openapi/errors.hpp"

namespace tidewell::platform::openapi {

// Content-Type application/json; composites reduced to their first inner error; Allow
// for method-not-allowed; status = code below 600, else 422; errors without a code: 500.
// No body for HEAD. `error` null: 500 "Unknown error".
void ServeError(http::Response& rw, const http::Request& request, const ApiError* error);

// {"code":N,"message":"..."}: compact, <, > and & escaped, no newline.
std::string ErrorReplyBody(int code, std::string_view message);

// The non-composite errors a composite holds, depth first, in order.
std::vector<const ApiError*> Flatten(const ApiError& error);

}  // namespace tidewell::platform::openapi
