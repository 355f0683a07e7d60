#include "platform/json/json_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/json/json_writer.hpp"

namespace tidewell::platform::json {
namespace {

namespace bj = boost::json;

// Deep enough for any real document, shallow enough that nothing recursive overflows.
constexpr std::size_t kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A character that can stand in a JSON number.
bool numberChar(char c) {
  return isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Whether a JSON number's magnitude is below one: the decimal exponent of its first
// significant digit, after its exponent part is applied, is negative. The text is a valid
// JSON number; one whose digits are all zero counts as below one.
bool belowOne(std::string_view number) {
  std::size_t i = number.front() == '-' ? 1 : 0;
  const std::size_t intStart = i;
  while (i < number.size() && isDigit(number[i])) ++i;
  long long order = static_cast<long long>(i - intStart) - 1;
  if (number[intStart] == '0') {  // "0" or "0.000d...": the first non-zero digit decides
    order = -1;
    if (i < number.size() && number[i] == '.') {
      for (++i; i < number.size() && number[i] == '0'; ++i) --order;
    }
  }
  while (i < number.size() && number[i] != 'e' && number[i] != 'E') ++i;
  if (i == number.size()) return order < 0;
  ++i;
  const bool negative = number[i] == '-';
  if (number[i] == '-' || number[i] == '+') ++i;
  long long exponent = 0;
  for (; i < number.size(); ++i) {
    exponent = std::min<long long>(exponent * 10 + (number[i] - '0'), 1'000'000'000);
  }
  return order + (negative ? -exponent : exponent) < 0;
}

// Builds a value from the parser's events. Numbers are read from their text into doubles
// (correctly rounded); texts and keys get invalid UTF-8 replaced; a key given twice keeps
// the later value, placed where the later occurrence stands.
class Builder {
 public:
  // The parser takes its size limits from the handler; the largest size_t in effect switches them
  // off, leaving kMaxDepth as the limit set here.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  // The kind of token that has delivered a part but not yet its end. describeSyntaxError reads it
  // after the parser has stopped.
  enum class Token { None, String, Key, Number };

  // One open container. An array fills `array`; an object fills `members` in text order,
  // duplicates included, with `key` holding the name whose value is still to come.
  struct Frame {
    bool isObject = false;
    bool afterKey = false;  // an object key was read and its value not yet
    bj::array array;
    std::vector<std::pair<std::string, bj::value>> members;
    std::string key;
  };

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) {
    stack_.emplace_back();
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    bj::value v(std::move(stack_.back().array));
    stack_.pop_back();
    return add(std::move(v));
  }
  bool on_object_begin(bj::error_code&) {
    stack_.emplace_back().isObject = true;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    auto& members = stack_.back().members;
    // Keep the last occurrence of each key, in the order of those last occurrences.
    std::vector<std::size_t> keep;
    // The views point into the member keys, so `members` must not grow or shrink while this set is
    // in use.
    std::unordered_set<std::string_view> seen;
    // Going backwards, the first sight of a key is its last occurrence. For {"a":1,"b":2,"a":3}
    // keep becomes 2, 1, and reading it in reverse below gives b:2, a:3.
    for (std::size_t i = members.size(); i-- > 0;) {
      if (seen.insert(members[i].first).second) keep.push_back(i);
    }
    bj::object o;
    o.reserve(keep.size());
    for (auto it = keep.rbegin(); it != keep.rend(); ++it) {
      o.emplace(members[*it].first, std::move(members[*it].second));
    }
    stack_.pop_back();
    return add(bj::value(std::move(o)));
  }

  // A long key may arrive in several parts, with on_key bringing the last one. Invalid UTF-8 is
  // replaced only there, on the joined text, since a part could end in the middle of a multi-byte
  // character.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    token_ = Token::Key;
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    stack_.back().key = ReplaceInvalidUtf8(text_);
    stack_.back().afterKey = true;
    text_.clear();
    token_ = Token::None;
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    token_ = Token::String;
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    bj::value v(bj::string_view(ReplaceInvalidUtf8(text_)));
    text_.clear();
    token_ = Token::None;
    return add(std::move(v));
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    token_ = Token::Number;
    text_.append(s.data(), s.size());
    return true;
  }
  // The parser's own number is ignored and the text read again, so all three kinds become doubles.
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code& ec) { return number(s, ec); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code& ec) { return number(s, ec); }
  bool on_double(double, bj::string_view s, bj::error_code& ec) { return number(s, ec); }

  bool on_bool(bool b, bj::error_code&) { return add(bj::value(b)); }
  bool on_null(bj::error_code&) { return add(bj::value(nullptr)); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  // The root value, set by add when no container is open; meaningful only if the parser reported
  // no error.
  bj::value result;
  std::vector<Frame> stack_;
  Token token_ = Token::None;
  std::optional<std::string> failure;  // a reason of our own, when a handler refused

 private:
  bool number(bj::string_view s, bj::error_code& ec) {
    text_.append(s.data(), s.size());
    double d = 0;
    const auto [ptr, err] = std::from_chars(text_.data(), text_.data() + text_.size(), d);
    if (err == std::errc::result_out_of_range && ptr == text_.data() + text_.size() &&
        belowOne(text_)) {
      d = text_.front() == '-' ? -0.0 : 0.0;  // too small for a double: it rounds to zero
    } else if (err != std::errc() || ptr != text_.data() + text_.size()) {
      failure = "number " + text_ + " is out of range";
      ec = bj::error::exponent_overflow;
      return false;
    }
    text_.clear();
    token_ = Token::None;
    return add(bj::value(d));
  }

  // Hands a finished value to the innermost open container. The closing handlers must therefore
  // pop their own frame before calling this, or a container would be added to itself instead of
  // its parent.
  bool add(bj::value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.isObject) {
      top.members.emplace_back(std::move(top.key), std::move(v));
      // Lets describeSyntaxError tell a stop between key and value from one after a complete pair.
      top.afterKey = false;
    } else {
      top.array.push_back(std::move(v));
    }
    return true;
  }

  std::string text_;  // the parts of the current text, key or number
};

// Shows a single byte in quotes. Control bytes and those from 0x7F up appear in hex, so the first
// byte of a two-byte character may read '\xc3'.
std::string describeChar(char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7F) {
    static constexpr char hex[] = "0123456789abcdef";
    return std::string("'\\x") + hex[u >> 4] + hex[u & 0xF] + "'";
  }
  return std::string("'") + c + "'";
}

// Whether text[pos] lies inside a string literal, by a plain scan from the start.
bool insideString(std::string_view text, std::size_t pos) {
  bool in = false;
  for (std::size_t i = 0; i < pos; ++i) {
    if (!in) {
      in = text[i] == '"';
    } else if (text[i] == '\\') {
      // Skips the escaped character, so that \" does not end the string. If this jumps past pos
      // the loop simply ends, still inside the string.
      ++i;
    } else if (text[i] == '"') {
      in = false;
    }
  }
  return in;
}

// A readable reason for a syntax error at text[pos], from what came before it.
std::string describeSyntaxError(std::string_view text, std::size_t pos, const Builder& b) {
  const std::string what = "invalid character " + describeChar(text[pos]);
  if (b.token_ == Builder::Token::String || b.token_ == Builder::Token::Key ||
      insideString(text, pos)) {
    return what + " in string literal";
  }

  // A literal (true, false, null) with a wrong letter; the parser stops at its start or at
  // the wrong letter.
  std::size_t wordStart = pos;
  while (wordStart > 0 && text[wordStart - 1] >= 'a' && text[wordStart - 1] <= 'z') --wordStart;
  for (std::string_view literal : {"true", "false", "null"}) {
    if (text[wordStart] != literal[0]) continue;
    std::size_t m = 1;
    while (m < literal.size() && wordStart + m < text.size() && text[wordStart + m] == literal[m]) {
      ++m;
    }
    if (m < literal.size() && wordStart + m < text.size()) {
      return "invalid character " + describeChar(text[wordStart + m]) + " in literal " +
             std::string(literal) + " (expecting " + describeChar(literal[m]) + ")";
    }
  }

  // A number that stops after a sign, a point or an exponent mark.
  std::size_t numberStart = pos;
  while (numberStart > 0 && numberChar(text[numberStart - 1])) --numberStart;
  const bool numberCut =
      numberStart < pos &&
      (text[numberStart] == '-' || std::isdigit(static_cast<unsigned char>(text[numberStart]))) &&
      !std::isdigit(static_cast<unsigned char>(text[pos - 1]));
  if (b.token_ == Builder::Token::Number || numberCut) {
    return what + " in numeric literal";
  }

  std::size_t k = pos;
  while (k > 0 && isSpace(text[k - 1])) --k;
  const char last = k == 0 ? '\0' : text[k - 1];
  const bool inObject = !b.stack_.empty() && b.stack_.back().isObject;
  if (last == '\0' || last == '[' || last == ':') return what + " looking for beginning of value";
  if (last == '{') return what + " looking for beginning of object key string";
  if (last == ',') {
    return what + (inObject ? " looking for beginning of object key string"
                            : " looking for beginning of value");
  }
  if (b.stack_.empty()) return what + " after top-level value";
  if (inObject) {
    return what + (b.stack_.back().afterKey ? " after object key" : " after object key:value pair");
  }
  return what + " after array element";
}

struct Parsed {
  bj::value value;
  std::size_t end = 0;  // offset just past the value
};

// The value of the four hexadecimal digits at text[at], or -1.
int hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    const int d = isDigit(c) ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text with every escape of half a surrogate pair inside a string (a \uD800-\uDBFF not
// followed by the escape of a \uDC00-\uDFFF, or the latter alone) written as \ufffd, which
// is as long, so offsets stay as they were; nothing when there is no such escape. The
// parser refuses these escapes, though they are well-formed JSON.
std::optional<std::string> withHalfSurrogatesReplaced(std::string_view text) {
  std::optional<std::string> out;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!inString) {
      inString = text[i] == '"';
      continue;
    }
    if (text[i] == '"') {
      inString = false;
      continue;
    }
    if (text[i] != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // the escaped character
      continue;
    }
    const int unit = hex4(text, i + 2);
    if (unit >= 0xD800 && unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
      const int next = hex4(text, i + 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a whole pair
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (!out) out.emplace(text);
      out->replace(i, 6, "\\ufffd");
    }
    i += 5;
  }
  return out;
}

// Parses the first value of `text`; `incomplete` names the error of a value cut short.
std::expected<Parsed, Error> parseFirstValueAsIs(std::string_view text, const char* incomplete) {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // replaced by U+FFFD while building
  bj::basic_parser<Builder> parser(options);
  bj::error_code ec;
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec) {
    std::size_t end = n;
    while (end > 0 && isSpace(text[end - 1])) --end;
    return Parsed{std::move(parser.handler().result), end};
  }
  if (parser.handler().failure) return Fail(*parser.handler().failure);
  if (ec == bj::error::too_deep) return Fail("exceeded max depth");
  if (ec == bj::error::exponent_overflow) {
    // The parser stops inside or just after the number's exponent: name the whole number.
    std::size_t begin = std::min(n, text.size()), end = begin;
    while (begin > 0 && numberChar(text[begin - 1])) --begin;
    while (end < text.size() && isDigit(text[end])) ++end;
    return Fail("number " + std::string(text.substr(begin, end - begin)) + " is out of range");
  }
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate)
    return Fail("invalid surrogate escape in string literal");
  if (ec == bj::error::incomplete || n >= text.size()) return Fail(incomplete);
  return Fail(describeSyntaxError(text, n, parser.handler()));
}

// As parseFirstValueAsIs; half a surrogate pair reads as U+FFFD, as invalid UTF-8 does.
std::expected<Parsed, Error> parseFirstValue(std::string_view text, const char* incomplete) {
  auto parsed = parseFirstValueAsIs(text, incomplete);
  if (parsed) return parsed;
  // Only a failed parse can have met such an escape; the repaired text is parsed instead.
  if (auto repaired = withHalfSurrogatesReplaced(text)) {
    return parseFirstValueAsIs(*repaired, incomplete);
  }
  return parsed;
}

// True for empty text as well.
bool onlySpace(std::string_view text) {
  for (char c : text) {
    if (!isSpace(c)) return false;
  }
  return true;
}

}  // namespace

std::expected<boost::json::value, Error> ParseWhole(std::string_view text) {
  if (onlySpace(text)) return Fail("unexpected end of JSON input");
  auto p = parseFirstValue(text, "unexpected end of JSON input");
  if (!p) return std::unexpected(std::move(p.error()));
  std::size_t rest = p->end;
  while (rest < text.size() && isSpace(text[rest])) ++rest;
  if (rest < text.size()) {
    return Fail("invalid character " + describeChar(text[rest]) + " after top-level value");
  }
  return std::move(p->value);
}

std::expected<boost::json::value, Error> ParseFirst(std::string_view text, std::size_t* consumed) {
  if (onlySpace(text)) {
    if (consumed != nullptr) *consumed = text.size();
    return Fail("EOF");
  }
  auto p = parseFirstValue(text, "unexpected EOF");
  if (consumed != nullptr) *consumed = p ? p->end : 0;
  if (!p) return std::unexpected(std::move(p.error()));
  return std::move(p->value);
}

const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      return "bool";
    // Builder makes only doubles; the integer kinds matter for values that were built in other
    // ways.
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      break;
  }
  return "null";
}

}  // namespace tidewell::platform::json
