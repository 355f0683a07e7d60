// Compact JSON writing with members sorted by name at every level, and the "map[...]"
// print form used in log lines and replies.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace tidewell::platform::json {

struct WriteOptions {
  // Write <, > and & inside texts as \u003c, \u003e and \u0026.
  bool escapeHtml = true;
  // End the text with one line feed.
  bool trailingNewline = false;
};

// No white space; object members in ascending byte order of their names; numbers in the
// shortest form that reads back as the same double (plain decimal for 0 and magnitudes in
// [1e-6, 1e21), else exponent form such as 1e+21 or 1e-7); integers held as int64/uint64
// are written as integers. Texts: \" \\ \n \r \t, other controls as \u00xx, U+2028 and
// U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
std::string Write(const boost::json::value& value, WriteOptions options = {});

// A JSON string literal of the text, by the same rules.
std::string Quote(std::string_view text, bool escapeHtml = true);

struct EscapeOptions {
  // Write <, > and & as \u003c, \u003e and \u0026.
  bool escapeHtml = true;
  // Write each byte that is not part of a valid UTF-8 sequence as \ufffd.
  bool replaceInvalidUtf8 = true;
  // Write U+2028 and U+2029 as \u2028 and \u2029.
  bool escapeLineSeparators = true;
};

// Appends the text as the inside of a JSON string literal (without the quotes): \" \\ \n
// \r \t, other controls as \u00xx, the rest as the options say. With every option off,
// bytes from 0x80 up are copied as they are.
void AppendEscaped(std::string& out, std::string_view text, EscapeOptions options = {});

// "map[k1:v1 k2:v2]" with keys in ascending byte order; nullptr or empty: "map[]".
// Values: texts bare, true/false, null as <nil>, numbers in shortest form with an exponent
// (e+06, e-05) once the decimal exponent is below -4 or at least 6, nested objects as
// map[...], arrays as [a b c].
std::string PrintForm(const boost::json::object* object);
std::string PrintValue(const boost::json::value& value);

// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD
// (one replacement per byte); valid text comes back unchanged.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace tidewell::platform::json
