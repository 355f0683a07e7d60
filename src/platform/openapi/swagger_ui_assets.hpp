// The Swagger UI files of the docs page, from the pinned npm package swagger-ui-dist that
// the set-up fetches; the build embeds them, licence included, in the binary.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tidewell::platform::openapi {

struct SwaggerUIAsset {
  std::string_view name;  // file name in the package, e.g. "swagger-ui.css"
  std::string_view contentType;
  std::string_view bytes;
  std::string integrity;  // "sha384-" and the base64 of the SHA-384 of the bytes
};

// The package version, e.g. "5.36.0".
std::string_view SwaggerUIVersion();

// Every embedded file: the page's scripts, style sheet and icons, the licence and notices.
std::span<const SwaggerUIAsset> SwaggerUIAssets();

// The file of that name; nullptr when there is none.
const SwaggerUIAsset* FindSwaggerUIAsset(std::string_view name);

}  // namespace tidewell::platform::openapi
