/*
 * Normalises request paths for lookup and decodes their percent-escapes; the functions keep no
 * state and do not call each other.
 */
#include "platform/openapi/paths.hpp"

#include <vector>

#include "platform/text/ascii.hpp"

namespace tidewell::platform::openapi {

// Keeps a stack of segments that are views into `path` and joins them at the end. "/a//b/../c/"
// pushes a and b, pops b, pushes c and gives "/a/c".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // With nothing to pop, ".." is dropped, which keeps the result at or below the root.
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  if (segments.empty()) return "/";
  std::string out;
  for (auto s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

std::optional<std::string> DecodePath(std::string_view escaped) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      out += escaped[i];
      continue;
    }
    // Two digits must follow: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= escaped.size()) return std::nullopt;
    int hi = hex(escaped[i + 1]), lo = hex(escaped[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own ++i steps past the '%'.
    i += 2;
  }
  return out;
}

std::string UpperMethod(std::string_view method) { return text::ToUpper(method); }

}  // namespace tidewell::platform::openapi
