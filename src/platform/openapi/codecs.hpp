// Body readers and writers of the OpenAPI runtime, keyed by media type in the registry.
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace tidewell::platform::openapi {

// Reads the body of a request into a JSON value (the operation then reads its record out
// of it); the error is the decoder's reason.
using Consumer = std::function<std::expected<boost::json::value, Error>(std::string_view body)>;
// Appends the value to a reply body. A failure is thrown and abandons the request.
using Producer = std::function<void(std::string& out, const boost::json::value& value)>;

// The first JSON value of the body; whatever follows it is not read.
Consumer JSONConsumer();
// Compact JSON with one trailing newline; <, > and & are written as they are.
Producer JSONProducer();

}  // namespace tidewell::platform::openapi
