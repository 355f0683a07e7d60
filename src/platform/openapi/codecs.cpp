/*
 * Wraps the JSON reader and writer as function objects without captured state.
 */
#include "platform/openapi/codecs.hpp"

#include "platform/json/json_reader.hpp"
#include "platform/json/json_writer.hpp"

namespace tidewell::platform::openapi {

Consumer JSONConsumer() {
  return [](std::string_view body) { return json::ParseFirst(body); };
}

Producer JSONProducer() {
  return [](std::string& out, const boost::json::value& value) {
    // Appended, so whatever the body already holds stays in front.
    out += json::Write(value, {.escapeHtml = false, .trailingNewline = true});
  };
}

}  // namespace tidewell::platform::openapi
