// Request path cleaning and percent-decoding. A cleaned path is rooted, has no empty, "."
// or ".." segment and no trailing slash, is clean when cleaned again, and does not depend
// on a leading or trailing slash or on ".." above the root; decoding inverts encoding.
#include <string>

#include "fuzz_check.hpp"
#include "platform/openapi/paths.hpp"

namespace openapi = tidewell::platform::openapi;

namespace {

void checkClean(std::string_view path) {
  const std::string clean = openapi::CleanPath(path);
  FUZZ_CHECK(clean.starts_with('/'));
  FUZZ_CHECK(clean == "/" || !clean.ends_with('/'));
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  std::string_view rest = std::string_view(clean).substr(1);
  while (!rest.empty()) {
    const std::string_view segment = tidewell::fuzz::TakeUntil(rest, '/');
    FUZZ_CHECK(segment != "." && segment != "..");
  }
  FUZZ_CHECK(openapi::CleanPath(clean) == clean);
  FUZZ_CHECK(openapi::CleanPath("/" + std::string(path)) == clean);
  FUZZ_CHECK(openapi::CleanPath(std::string(path) + "/") == clean);
  FUZZ_CHECK(openapi::CleanPath("/../" + std::string(path)) == clean);
  // One ".." more goes to the parent of the cleaned path.
  const std::string parent = openapi::CleanPath(std::string(path) + "/..");
  const std::string expected = clean == "/" ? "/" : clean.substr(0, clean.rfind('/'));
  FUZZ_CHECK(parent == (expected.empty() ? "/" : expected));
}

std::string encodeAll(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += '%';
    out += hex[u >> 4];
    out += hex[u & 0xF];
  }
  return out;
}

void checkDecode(std::string_view escaped) {
  const auto decoded = openapi::DecodePath(escaped);
  if (escaped.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == escaped);
  if (decoded) {
    FUZZ_CHECK(decoded->size() <= escaped.size());
    FUZZ_CHECK(openapi::DecodePath(encodeAll(*decoded)) == decoded);
  }
  FUZZ_CHECK(openapi::DecodePath(encodeAll(escaped)) == escaped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path = tidewell::fuzz::AsText(data, size);
  checkClean(path);
  checkDecode(path);
  const std::string method = openapi::UpperMethod(path);
  FUZZ_CHECK(method.size() == path.size());
  FUZZ_CHECK(method.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos);
  return 0;
}
