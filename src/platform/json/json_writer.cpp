/*
 * Turns Boost.JSON values into text in two forms: JSON, and a print form that writes objects as
 * map[...] and null as <nil>. Write, PrintForm and PrintValue share one loop, walk, which puts
 * brackets around arrays and takes the rest of the punctuation, the keys and the scalars from a
 * style object. Object members come out sorted by key, so the order of insertion does not show in
 * the text. Doubles are first split into digits and exponent, then laid out by the thresholds of
 * the form in use. String escaping happens in AppendEscaped, which only the JSON form and Quote go
 * through.
 */
#include "platform/json/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <vector>

#include "platform/text/utf8.hpp"

namespace tidewell::platform::json {
namespace {

// Shortest round-trip digits of a finite double: sign, digit string, decimal exponent of
// the first digit (value = 0.d1d2... * 10^(exponent+1)).
struct Digits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

Digits shortestDigits(double x) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  Digits d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over here.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  d.exponent);
  return d;
}

// With digits "25", exponent -3 gives 0.0025 (two zeros after the point), exponent 3 gives 2500
// (two zeros appended) and exponent 0 gives 2.5.
std::string plainDecimal(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (d.exponent + 1 >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.exponent + 1));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.exponent + 1));
  }
  return out;
}

// The exponent's sign is written even when positive, and its digits are padded with zeros up to
// the minimum: 1e-7 reads 1e-7 with a minimum of 1 and 1e-07 with 2.
std::string exponentForm(const Digits& d, int minExponentDigits) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += d.exponent < 0 ? '-' : '+';
  std::string exp = std::to_string(std::abs(d.exponent));
  if (static_cast<int>(exp.size()) < minExponentDigits) {
    exp.insert(0, static_cast<std::size_t>(minExponentDigits) - exp.size(), '0');
  }
  return out + exp;
}

std::string writeDouble(double x) {
  if (!std::isfinite(x)) return "null";  // JSON has no form for these
  const Digits d = shortestDigits(x);
  const double a = std::fabs(x);
  // Zero is tested apart because it lies below the lower bound. The upper bound is exclusive: 1e20
  // is written out with all its zeros, 1e21 becomes 1e+21.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) return plainDecimal(d);
  return exponentForm(d, 1);
}

std::string printDouble(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  const Digits d = shortestDigits(x);
  if (x == 0) return d.negative ? "-0" : "0";
  // Plain form covers exponents -4 to 5: 123456 stays as it is, 1234567 becomes 1.234567e+06, and
  // 0.00001 becomes 1e-05.
  if (d.exponent < -4 || d.exponent >= 6) return exponentForm(d, 2);
  return plainDecimal(d);
}

void quoteInto(std::string& out, std::string_view text, bool escapeHtml) {
  out += '"';
  AppendEscaped(out, text, {.escapeHtml = escapeHtml});
  out += '"';
}

// The pointers refer into o, which must stay alive and unchanged while they are used. Keys compare
// byte by byte, so "10" sorts before "9" and "Z" before "a".
std::vector<const boost::json::key_value_pair*> sortedMembers(const boost::json::object& o) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  return members;
}

// Writes a value without recursion, so that nesting as deep as the reader allows cannot
// exhaust the stack. The style supplies the scalars, the keys and the punctuation. The
// root is either `value` or, when that is null, the object `object`.
template <typename Style>
void walk(std::string& out, const boost::json::value* value, const boost::json::object* object,
          const Style& style) {
  struct Frame {
    const boost::json::array* array;                          // null for an object
    std::vector<const boost::json::key_value_pair*> members;  // objects: sorted by key
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  const auto enterObject = [&](const boost::json::object& o) {
    out += style.objectOpen;
    stack.push_back({nullptr, sortedMembers(o), 0});
  };
  // A scalar is written at once and pushes no frame, so a scalar root leaves the stack empty and
  // the loop below does not run.
  const auto enter = [&](const boost::json::value& v) {
    if (v.is_array()) {
      out += '[';
      stack.push_back({&v.get_array(), {}, 0});
    } else if (v.is_object()) {
      enterObject(v.get_object());
    } else {
      style.scalar(out, v);
    }
  };
  if (value != nullptr) {
    enter(*value);
  } else {
    enterObject(*object);
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    const std::size_t size = f.array != nullptr ? f.array->size() : f.members.size();
    // An empty container reaches this on its first turn and closes straight after its opening.
    if (f.next == size) {
      out += f.array != nullptr ? ']' : style.objectClose;
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out += style.separator;
    // The index moves on before enter is called: enter may push a frame and reallocate the stack,
    // after which f dangles and must not be touched.
    const std::size_t i = f.next++;
    if (f.array != nullptr) {
      enter((*f.array)[i]);
    } else {
      const auto* member = f.members[i];
      style.key(out, member->key());
      enter(member->value());
    }
  }
}

// Booleans and integers, written alike in both forms; false for any other kind.
bool appendBoolOrInteger(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return true;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return true;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return true;
    default:
      return false;
  }
}

struct JsonStyle {
  bool escapeHtml;
  std::string_view objectOpen = "{";
  char objectClose = '}';
  char separator = ',';
  void key(std::string& out, std::string_view k) const {
    quoteInto(out, k, escapeHtml);
    out += ':';
  }
  void scalar(std::string& out, const boost::json::value& v) const {
    if (appendBoolOrInteger(out, v)) return;
    if (v.is_double()) {
      out += writeDouble(v.get_double());
    } else if (v.is_string()) {
      quoteInto(out, v.get_string(), escapeHtml);
    } else {
      // Only null gets here, as walk handles arrays and objects itself.
      out += "null";
    }
  }
};

// Keys and strings go out without quotes or escapes: {"b":[1,null],"a":"x"} prints as map[a:x b:[1
// <nil>]].
struct PrintStyle {
  std::string_view objectOpen = "map[";
  char objectClose = ']';
  char separator = ' ';
  void key(std::string& out, std::string_view k) const {
    out += k;
    out += ':';
  }
  void scalar(std::string& out, const boost::json::value& v) const {
    if (appendBoolOrInteger(out, v)) return;
    if (v.is_double()) {
      out += printDouble(v.get_double());
    } else if (v.is_string()) {
      out += std::string_view(v.get_string());
    } else {
      out += "<nil>";
    }
  }
};

}  // namespace

std::string Write(const boost::json::value& value, WriteOptions options) {
  std::string out;
  // escapeHtml is set by position, so it has to remain the first member of JsonStyle.
  walk(out, &value, nullptr, JsonStyle{options.escapeHtml});
  if (options.trailingNewline) out += '\n';
  return out;
}

void AppendEscaped(std::string& out, std::string_view text, EscapeOptions options) {
  static constexpr char hex[] = "0123456789abcdef";
  // With both options off, sequences need not be recognised and every byte takes the single-byte
  // branch.
  const bool readUtf8 = options.replaceInvalidUtf8 || options.escapeLineSeparators;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 || !readUtf8) {
      if (auto escape = platform::text::SharedBackslashEscape(c); !escape.empty()) {
        out += escape;
      } else if (c < 0x20 || (options.escapeHtml && (c == '<' || c == '>' || c == '&'))) {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t n = platform::text::Utf8SequenceLength(text, i);
    // A length of 0 marks a byte that starts no valid sequence. Only that byte is consumed, so
    // reading resumes at the very next one.
    if (n == 0) {
      if (options.replaceInvalidUtf8) {
        out += "\\ufffd";
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::string_view seq = text.substr(i, n);
    // U+2028 and U+2029 may stand raw in JSON, but older JavaScript treats them as line ends
    // inside string literals.
    if (options.escapeLineSeparators && seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (options.escapeLineSeparators && seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
}

std::string Quote(std::string_view text, bool escapeHtml) {
  std::string out;
  out.reserve(text.size() + 2);
  quoteInto(out, text, escapeHtml);
  return out;
}

std::string PrintForm(const boost::json::object* object) {
  // walk dereferences the object when it has no value, so null must be answered here; it reads the
  // same as an empty object.
  if (object == nullptr) return "map[]";
  std::string out;
  walk(out, nullptr, object, PrintStyle{});
  return out;
}

std::string PrintValue(const boost::json::value& value) {
  std::string out;
  walk(out, &value, nullptr, PrintStyle{});
  return out;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = platform::text::Utf8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out += text.substr(i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace tidewell::platform::json
