/*
 * Puts the Swagger UI files into the binary's read-only data and serves them as a table with
 * content types and integrity strings. The assembler places each file between a start and an end
 * symbol, and asset() turns such a pair into a view and hashes it. The table is built on the first
 * call of SwaggerUIAssets(), which the lookup by name goes through as well.
 */
#include "platform/openapi/swagger_ui_assets.hpp"

#include <openssl/evp.h>

#include <array>
#include <vector>

// Each file between two symbols, read by the assembler at build time.
#define TW_EMBED(symbol, file)                                                         \
  asm(".section .rodata\n.balign 16\n.global " #symbol "\n.hidden " #symbol "\n" #symbol \
      ":\n.incbin \"" TIDEWELL_SWAGGER_UI_DIR "/" file "\"\n.global " #symbol          \
      "_end\n.hidden " #symbol "_end\n" #symbol "_end:\n.previous\n");                  \
  extern "C" const char symbol[];                                                      \
  extern "C" const char symbol##_end[]

// Each line defines a start symbol and a matching _end symbol, and the length is the distance
// between them. No terminating zero is added, so the bytes must not be read as a C string. A new
// file needs a line here and an entry in SwaggerUIAssets().
TW_EMBED(tw_swagger_ui_css, "swagger-ui.css");
TW_EMBED(tw_swagger_ui_bundle, "swagger-ui-bundle.js");
TW_EMBED(tw_swagger_ui_preset, "swagger-ui-standalone-preset.js");
TW_EMBED(tw_swagger_ui_icon32, "favicon-32x32.png");
TW_EMBED(tw_swagger_ui_icon16, "favicon-16x16.png");
TW_EMBED(tw_swagger_ui_license, "LICENSE");
TW_EMBED(tw_swagger_ui_notice, "NOTICE");
TW_EMBED(tw_swagger_ui_bundle_licenses, "swagger-ui-bundle.js.LICENSE.txt");
TW_EMBED(tw_swagger_ui_preset_licenses, "swagger-ui-standalone-preset.js.LICENSE.txt");

namespace tidewell::platform::openapi {
namespace {

constexpr std::string_view kScript = "application/javascript; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// Builds the value in the form browsers expect in an integrity attribute: the algorithm, a dash
// and the base64 digest.
std::string integrityOf(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha384(), nullptr);
  // Base64 turns every 3 bytes into 4 characters: the 48 bytes of SHA-384 give 4 * (50 / 3) = 64.
  // EVP_EncodeBlock also writes a zero after them, which lands on the string's own terminator.
  std::string encoded(4 * ((size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                      digest.data(), static_cast<int>(size));
  encoded.resize(static_cast<std::size_t>(written));
  return "sha384-" + encoded;
}

// `begin` and `end` must be the two symbols of one file. The entry keeps views of the name, type
// and bytes, so these must live as long as the program, as literals and embedded data do.
SwaggerUIAsset asset(std::string_view name, std::string_view type, const char* begin,
                     const char* end) {
  std::string_view bytes(begin, static_cast<std::size_t>(end - begin));
  return {name, type, bytes, integrityOf(bytes)};
}

}  // namespace

std::string_view SwaggerUIVersion() { return TIDEWELL_SWAGGER_UI_VERSION; }

std::span<const SwaggerUIAsset> SwaggerUIAssets() {
  // Hashed once, on first use; read-only afterwards.
  static const std::vector<SwaggerUIAsset> assets = {
      asset("swagger-ui.css", "text/css; charset=utf-8", tw_swagger_ui_css, tw_swagger_ui_css_end),
      asset("swagger-ui-bundle.js", kScript, tw_swagger_ui_bundle, tw_swagger_ui_bundle_end),
      asset("swagger-ui-standalone-preset.js", kScript, tw_swagger_ui_preset,
            tw_swagger_ui_preset_end),
      asset("favicon-32x32.png", "image/png", tw_swagger_ui_icon32, tw_swagger_ui_icon32_end),
      asset("favicon-16x16.png", "image/png", tw_swagger_ui_icon16, tw_swagger_ui_icon16_end),
      asset("LICENSE", kText, tw_swagger_ui_license, tw_swagger_ui_license_end),
      asset("NOTICE", kText, tw_swagger_ui_notice, tw_swagger_ui_notice_end),
      asset("swagger-ui-bundle.js.LICENSE.txt", kText, tw_swagger_ui_bundle_licenses,
            tw_swagger_ui_bundle_licenses_end),
      asset("swagger-ui-standalone-preset.js.LICENSE.txt", kText, tw_swagger_ui_preset_licenses,
            tw_swagger_ui_preset_licenses_end),
  };
  // The vector never changes after it is built, so the span and pointers to its entries stay
  // valid.
  return assets;
}

// Exact, case-sensitive match against the table; the name is never used as a file path.
const SwaggerUIAsset* FindSwaggerUIAsset(std::string_view name) {
  for (const auto& asset : SwaggerUIAssets())
    if (asset.name == name) return &asset;
  return nullptr;
}

}  // namespace tidewell::platform::openapi
