// The documentation page served at the base path + "/docs".
#pragma once

#include <string>
#include <string_view>

namespace tidewell::platform::openapi {

// The Swagger UI page, its assets from the public package CDN, pointed at `specURL`.
// `title` empty: "API documentation".
std::string SwaggerUIPage(std::string_view title, std::string_view specURL = "/swagger.json");
// The Redoc page, same title rule.
std::string RedocPage(std::string_view title, std::string_view specURL = "/swagger.json");

// The text with &, <, >, " and ' replaced by entities.
std::string HTMLEscape(std::string_view text);

}  // namespace tidewell::platform::openapi
