// The documentation page served at the base path + "/docs".
#pragma once

#include <string>
#include <string_view>

namespace tidewell::platform::openapi {

// The Swagger UI page pointed at `specURL`, `title` empty: "API documentation". Its
// assets come from the public package CDN at the pinned version, or, with `embeddedAt`
// (a path such as "/tidewell/v1/docs"), from the service under that path; either way
// each script and the style sheet carry the integrity hash of the embedded file.
std::string SwaggerUIPage(std::string_view title, std::string_view specURL = "/swagger.json",
                          std::string_view embeddedAt = {});
// The Redoc page, same title rule.
std::string RedocPage(std::string_view title, std::string_view specURL = "/swagger.json");

// The text with &, <, >, " and ' replaced by entities.
std::string HTMLEscape(std::string_view text);

}  // namespace tidewell::platform::openapi
