// Reading JSON text into Boost.JSON values.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace tidewell::platform::json {

// Parses the whole text as one JSON value; white space around it is allowed, anything
// else after it is an error. Every number becomes a double (as a generic JSON reader
// that maps numbers to double-precision values does). The error is a readable reason.
std::expected<boost::json::value, Error> ParseWhole(std::string_view text);

// Parses the first JSON value of the text and ignores whatever follows it (leading white
// space is skipped). Empty or white-space-only text is the error "EOF"; a value cut short
// is "unexpected EOF". Sets `consumed` to the bytes read up to the end of the value.
std::expected<boost::json::value, Error> ParseFirst(std::string_view text,
                                                    std::size_t* consumed = nullptr);

// The kind of a value as decoding errors name it: "bool", "number", "string", "array",
// "object" or "null".
const char* KindName(const boost::json::value& v);

}  // namespace tidewell::platform::json
