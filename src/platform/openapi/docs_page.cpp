/*
 * Builds the HTML of the two documentation pages as strings, with no state kept between calls.
 * Titles, spec URLs and a caller's asset path pass through the escaper before they are joined to
 * the markup. The Swagger UI page also looks up its style sheet and scripts in the embedded asset
 * table, so the hashes it prints come from the same table whether the files are fetched from the
 * CDN or from the service.
 */
#include "platform/openapi/docs_page.hpp"

#include "platform/openapi/swagger_ui_assets.hpp"

namespace tidewell::platform::openapi {

namespace {

constexpr std::string_view kAssets = "https://unpkg.com/swagger-ui-dist";

// The attributes that make the browser run a file only if its bytes are the package's.
std::string integrity(std::string_view file) {
  // The browser can check the hash of a file from another origin only if it was fetched with CORS,
  // hence the crossorigin attribute next to it.
  const SwaggerUIAsset* asset = FindSwaggerUIAsset(file);
  return " integrity=\"" + (asset ? asset->integrity : std::string()) + "\" crossorigin=\"anonymous\"";
}

std::string pageTitle(std::string_view title) {
  return HTMLEscape(title.empty() ? std::string_view("API documentation") : title);
}

}  // namespace

std::string HTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the & of an entity just written is not escaped again: a<b&c
  // becomes a&lt;b&amp;c. Bytes of multi-byte UTF-8 characters match no case and are copied as
  // they are.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string SwaggerUIPage(std::string_view title, std::string_view specURL,
                          std::string_view embeddedAt) {
  // The prefix of all asset links, without a trailing slash because each use adds its own:
  // "/tidewell/v1/docs" gives "/tidewell/v1/docs/swagger-ui.css".
  std::string a = embeddedAt.empty()
                      ? std::string(kAssets) + "@" + std::string(SwaggerUIVersion())
                      : HTMLEscape(embeddedAt);
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"UTF-8\">\n";
  page += "  <title>" + pageTitle(title) + "</title>\n";
  page += "  <link rel=\"stylesheet\" type=\"text/css\" href=\"" + a + "/swagger-ui.css\"" +
          integrity("swagger-ui.css") + ">\n";
  page += "  <link rel=\"icon\" type=\"image/png\" href=\"" + a +
          "/favicon-32x32.png\" sizes=\"32x32\">\n";
  page += "  <link rel=\"icon\" type=\"image/png\" href=\"" + a +
          "/favicon-16x16.png\" sizes=\"16x16\">\n";
  page += "  <style>\n    body { margin: 0; background: #fafafa; }\n  </style>\n</head>\n";
  page += "<body>\n  <div id=\"swagger-ui\"></div>\n";
  page += "  <script src=\"" + a + "/swagger-ui-bundle.js\"" + integrity("swagger-ui-bundle.js") +
          "></script>\n";
  page += "  <script src=\"" + a + "/swagger-ui-standalone-preset.js\"" +
          integrity("swagger-ui-standalone-preset.js") + "></script>\n";
  // The load event fires after both scripts above have run and the swagger-ui element exists, so
  // the two globals used here are defined by then.
  page += "  <script>\n    window.onload = function() {\n";
  page += "      window.ui = SwaggerUIBundle({\n";
  page += "        url: \"" + HTMLEscape(specURL) + "\",\n";
  page += "        dom_id: \"#swagger-ui\",\n        deepLinking: true,\n";
  page += "        presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],\n";
  page += "        plugins: [SwaggerUIBundle.plugins.DownloadUrl],\n";
  page += "        layout: \"StandaloneLayout\"\n      });\n    };\n  </script>\n";
  page += "</body>\n</html>\n";
  return page;
}

// No inline script is needed here: the spec URL travels as an attribute of the redoc element,
// which the bundle loaded after it reads.
std::string RedocPage(std::string_view title, std::string_view specURL) {
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"UTF-8\">\n";
  page += "  <title>" + pageTitle(title) + "</title>\n";
  page += "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page +=
      "  <link href=\"https://fonts.googleapis.com/css?family=Montserrat:300,400,700|"
      "Roboto:300,400,700\" rel=\"stylesheet\">\n";
  page += "  <style>\n    body { margin: 0; padding: 0; }\n  </style>\n</head>\n";
  page += "<body>\n  <redoc spec-url=\"" + HTMLEscape(specURL) + "\"></redoc>\n";
  page += "  <script src=\"https://unpkg.com/redoc/bundles/redoc.standalone.js\"></script>\n";
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace tidewell::platform::openapi
