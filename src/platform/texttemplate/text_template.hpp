// A small text-template engine: text outside "{{" "}}" is copied, "{{.key}}" inserts the
// value of a map entry ("<no value>" when the key is absent), "{{/* comment */}}" is
// dropped, and "{{- " / " -}}" trim the white space before / after the action.
// Anything else inside an action is a parse error.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"

namespace tidewell::platform::texttemplate {

// How inserted values are written.
enum class Escape {
  None,      // as they are
  JsonText,  // escaped for the inside of a JSON string: quote, backslash and control
             // characters become JSON escapes; no quotes are added
};

class Template {
 public:
  // Parses the template text; the error says what is wrong and where.
  static std::expected<Template, Error> Parse(std::string_view name, std::string_view text);

  // Runs the template over the data.
  std::expected<std::string, Error> Execute(const std::map<std::string, std::string>& data,
                                            Escape escape) const;
  // The same over a few entries given in place, without building a map.
  using Entry = std::pair<std::string_view, std::string_view>;
  std::expected<std::string, Error> Execute(std::span<const Entry> data, Escape escape) const;

 private:
  template <class Lookup>
  std::string run(Lookup lookup, Escape escape) const;

  struct Piece {
    bool isKey = false;
    std::string text;  // literal text, or the key of an action
  };
  std::vector<Piece> pieces_;
};

}  // namespace tidewell::platform::texttemplate
