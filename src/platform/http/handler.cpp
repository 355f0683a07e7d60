/*
 * Looks up and edits message headers and cuts the path out of a request target. Lookups scan the
 * list in order and ignore ASCII case. The views they return point into the message's own strings,
 * so they last only while those stay unchanged.
 */
#include "platform/http/handler.hpp"

#include <algorithm>

#include "platform/text/ascii.hpp"

namespace tidewell::platform::http {

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  return text::EqualsIgnoreCase(a, b);
}

static std::optional<std::string_view> findHeader(const HeaderList& headers,
                                                  std::string_view name) {
  for (const auto& [n, v] : headers)
    if (HeaderNameEquals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  return findHeader(headers, name);
}

// A scheme: a letter, then letters, digits, "+", "-" or ".".
static bool isScheme(std::string_view s) {
  if (s.empty() || !(text::IsUpper(s.front()) || text::IsLower(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return text::IsUpper(c) || text::IsLower(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
}

std::string_view Request::EscapedPath() const {
  std::string_view t = target;
  // Absolute form ("http://host/path?query", as proxies send it): the path starts after
  // the authority.
  if (auto sep = t.find("://");
      !t.starts_with('/') && sep != std::string_view::npos && isScheme(t.substr(0, sep))) {
    t.remove_prefix(sep + 3);
    auto start = t.find_first_of("/?");
    t = start == std::string_view::npos ? std::string_view() : t.substr(start);
  }
  auto q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  // Erasing comes before copying, so name and value must not be views into this header list.
  std::erase_if(headers, [&](const auto& h) { return HeaderNameEquals(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  // Earlier entries of the same name stay, and Header still returns the first.
  headers.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string_view> Response::Header(std::string_view name) const {
  return findHeader(headers, name);
}

}  // namespace tidewell::platform::http
