/*
 * Parses media types and picks a reply type for an Accept header. Both parsers eat a string_view
 * from the front: the helpers cut tokens and quoted strings off it and leave the rest for the next
 * step. ParseMediaType is strict and fails with a reason, while parseAccept drops a range it
 * cannot read and goes on. Types and parameter names are lowered before they are stored or
 * compared, so matching ignores case.
 */
#include "platform/openapi/media_type.hpp"

#include <algorithm>
#include <charconv>

#include "platform/text/ascii.hpp"

namespace tidewell::platform::openapi {

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Cuts the longest run of token characters off the front of s. The result is a view into the
// caller's text; when it is empty, s is unchanged.
std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  auto token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A quoted string at the start of s (which begins with '"'); nullopt when unterminated.
std::optional<std::string> takeQuoted(std::string_view& s) {
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // A backslash makes the next character literal, so \" adds a quote instead of ending the
    // string.
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return std::nullopt;
}

struct Range {
  std::string type;  // "type/subtype", lower case
  double q = 1;
  int wildness = 0;  // 0 exact, 1 type/*, 2 */*
};

std::vector<Range> parseAccept(std::string_view accept) {
  std::vector<Range> ranges;
  while (!accept.empty()) {
    auto comma = accept.find(',');
    auto element = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);
    auto semi = element.find(';');
    auto name = trim(element.substr(0, semi));
    if (name.empty()) continue;
    Range r;
    r.type = text::ToLower(name);
    bool valid = true;
    while (semi != std::string_view::npos) {
      element.remove_prefix(semi + 1);
      // Moved on before the checks below, because their `continue` goes back to the loop test,
      // which reads semi.
      semi = element.find(';');
      auto param = trim(element.substr(0, semi));
      auto eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      if (text::ToLower(trim(param.substr(0, eq))) != "q") continue;
      auto value = trim(param.substr(eq + 1));
      double q = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
      // The number must use up the whole value: "0.5" passes, "0.5x" and "1.5" do not. A bad q
      // discards the range instead of leaving it at 1.
      if (ec != std::errc() || end != value.data() + value.size() || q < 0 || q > 1)
        valid = false;
      else
        r.q = q;
    }
    if (!valid) continue;
    if (r.type == "*/*")
      r.wildness = 2;
    else if (r.type.size() >= 2 && r.type.ends_with("/*"))
      r.wildness = 1;
    ranges.push_back(std::move(r));
  }
  return ranges;
}

}  // namespace

std::expected<MediaType, Error> ParseMediaType(std::string_view text) {
  std::string_view s = trim(text);
  auto semi = s.find(';');
  auto essence = trim(s.substr(0, semi));
  if (essence.empty()) return Fail("no media type");
  MediaType mt;
  auto type = takeToken(essence);
  if (type.empty()) return Fail("expected token in media type");
  if (essence.empty() || essence.front() != '/') return Fail("expected slash after first token");
  essence.remove_prefix(1);
  auto subtype = takeToken(essence);
  if (subtype.empty()) return Fail("expected token after slash");
  if (!essence.empty()) return Fail("unexpected content after media subtype");
  mt.type = text::ToLower(type);
  mt.subtype = text::ToLower(subtype);
  if (semi == std::string_view::npos) return mt;
  // s now starts at the first ';'. Each round takes one "; name=value" and must stop at the next
  // ';' or at the end, so "a/b; c=d e" fails on the 'e'.
  s.remove_prefix(semi);
  while (!s.empty()) {
    if (s.front() != ';') return Fail("invalid media parameter");
    s = trim(s.substr(1));
    if (s.empty()) break;  // a trailing ';' is tolerated
    auto name = takeToken(s);
    s = trim(s);
    if (name.empty() || s.empty() || s.front() != '=') return Fail("invalid media parameter");
    s = trim(s.substr(1));
    std::string value;
    if (!s.empty() && s.front() == '"') {
      auto quoted = takeQuoted(s);
      if (!quoted) return Fail("invalid media parameter");
      value = std::move(*quoted);
    } else {
      auto token = takeToken(s);
      if (token.empty()) return Fail("invalid media parameter");
      value = std::string(token);
    }
    s = trim(s);
    auto key = text::ToLower(name);
    // Keys are compared in lower case: "Charset=a; charset=b" is refused, as is a repeat with the
    // same value.
    for (const auto& p : mt.params)
      if (p.first == key) return Fail("duplicate parameter name");
    mt.params.emplace_back(std::move(key), std::move(value));
  }
  return mt;
}

std::string_view StripParameters(std::string_view mediaType) {
  return trim(mediaType.substr(0, mediaType.find(';')));
}

std::string NegotiateContentType(std::optional<std::string_view> accept,
                                 const std::vector<std::string>& offers,
                                 std::string_view fallback) {
  std::vector<Range> ranges = accept ? parseAccept(*accept) : std::vector<Range>{};
  // Also reached when the header is there but no range in it could be read.
  if (ranges.empty()) {
    if (!offers.empty()) return offers.front();
    return std::string(fallback);
  }
  double bestQ = -1;
  int bestWild = 3;
  const std::string* best = nullptr;
  for (const auto& offer : offers) {
    std::string bare = text::ToLower(StripParameters(offer));
    for (const auto& r : ranges) {
      if (r.q == 0 || r.q < bestQ) continue;
      bool matches = r.wildness == 2 ||
                     (r.wildness == 1 &&
                      bare.starts_with(std::string_view(r.type).substr(0, r.type.size() - 1))) ||
                     (r.wildness == 0 && r.type == bare);
      if (!matches) continue;
      if (r.q > bestQ || r.wildness < bestWild) {
        bestQ = r.q;
        bestWild = r.wildness;
        best = &offer;
      }
    }
  }
  return best ? *best : std::string(fallback);
}

}  // namespace tidewell::platform::openapi
