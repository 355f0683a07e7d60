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

std::string_view Request::EscapedPath() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return HeaderNameEquals(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string_view> Response::Header(std::string_view name) const {
  return findHeader(headers, name);
}

}  // namespace tidewell::platform::http
