/*
 * Turns a template in one left-to-right pass into a list of literal and key pieces, which both
 * Execute overloads write out through the shared run, each with its own lookup. White-space
 * trimming is settled while parsing, so running only looks up, escapes and appends. Running does
 * not change the template, so one parsed template can serve many sets of data.
 */
#include "platform/texttemplate/text_template.hpp"

#include <algorithm>

#include "platform/json/json_writer.hpp"

namespace tidewell::platform::texttemplate {
namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";
constexpr std::string_view kNoValue = "<no value>";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes from 0x80 up count as letters, so a key in UTF-8 passes without being decoded. A digit may
// not come first: "a1" is a key, "1a" is not.
bool isKeyChar(char c, bool first) {
  const auto u = static_cast<unsigned char>(c);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || u >= 0x80) return true;
  return !first && c >= '0' && c <= '9';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<Template, Error> Template::Parse(std::string_view name, std::string_view text) {
  Template t;
  std::size_t pos = 0;
  bool trimNextText = false;  // the previous action ended with " -}}"

  // Callers pass the offset of the opening "{{", so an error in an action that spans several lines
  // names the line where the action begins, counted from 1.
  const auto fail = [&](std::size_t at, std::string_view message) {
    const auto line = 1 + std::count(text.begin(), text.begin() + at, '\n');
    return Fail("template: " + std::string(name) + ":" + std::to_string(line) + ": " +
                std::string(message));
  };
  const auto addText = [&](std::string_view literal) {
    if (literal.empty()) return;
    if (!t.pieces_.empty() && !t.pieces_.back().isKey) {
      t.pieces_.back().text += literal;
    } else {
      t.pieces_.push_back({false, std::string(literal)});
    }
  };

  while (true) {
    const auto open = text.find(kOpen, pos);
    std::string_view literal =
        text.substr(pos, open == std::string_view::npos ? text.npos : open - pos);
    // Comes before the end-of-text branch because the text after the last action must be trimmed
    // too.
    if (trimNextText) {
      while (!literal.empty() && isSpace(literal.front())) literal.remove_prefix(1);
    }
    if (open == std::string_view::npos) {
      addText(literal);
      break;
    }
    // "{{- " trims the white space before the action.
    std::size_t inner = open + kOpen.size();
    // The dash is a trim mark only with white space behind it. In "{{-.a}}" it stays part of the
    // content, which is then refused as an unsupported action.
    if (inner + 1 < text.size() && text[inner] == '-' && isSpace(text[inner + 1])) {
      while (!literal.empty() && isSpace(literal.back())) literal.remove_suffix(1);
      ++inner;
    }
    addText(literal);

    std::size_t body = inner;
    while (body < text.size() && isSpace(text[body])) ++body;
    std::size_t close;
    // Comments are recognised before the search for "}}", since a comment may itself contain those
    // characters.
    if (text.substr(body).starts_with("/*")) {
      const auto end = text.find("*/", body + 2);
      if (end == std::string_view::npos) return fail(open, "unclosed comment");
      close = end + 2;
      while (close < text.size() && isSpace(text[close])) ++close;
      if (text.substr(close).starts_with("-}}") && isSpace(text[close - 1])) {
        ++close;
      }
      if (!text.substr(close).starts_with(kClose)) {
        return fail(open, "comment ends before closing delimiter");
      }
      // Without a trim mark, text[close - 1] is the comment's final "/" or white space, so this is
      // true only when the dash was stepped over above.
      trimNextText = text[close - 1] == '-' && close >= 2 && isSpace(text[close - 2]);
      pos = close + kClose.size();
      continue;
    }

    close = text.find(kClose, inner);
    if (close == std::string_view::npos) {
      if (text.find('}', inner) != std::string_view::npos) {
        return fail(open, "unexpected \"}\" in operand");
      }
      return fail(open, "unclosed action");
    }
    std::string_view content = text.substr(inner, close - inner);
    // " -}}" trims the white space after the action.
    trimNextText =
        content.size() >= 2 && content.back() == '-' && isSpace(content[content.size() - 2]);
    // Removes just the dash; trimSpace then drops the white space that stood before it, so " .a -"
    // ends as ".a".
    if (trimNextText) content.remove_suffix(1);
    content = trimSpace(content);
    pos = close + kClose.size();

    // An action made of a trim mark alone also ends here: both "{{- }}" and "{{ -}}" are empty by
    // now.
    if (content.empty()) return fail(open, "missing value for command");
    if (content.find('}') != std::string_view::npos) {
      return fail(open, "unexpected \"}\" in operand");
    }
    // The content is not empty at this point, which front() and substr(1) rely on. A blank or a
    // second dot is no key character, so ". a" and ".a.b" are refused.
    const std::string_view key = content.substr(1);
    const bool isKey =
        content.front() == '.' && !key.empty() && isKeyChar(key.front(), true) &&
        std::all_of(key.begin(), key.end(), [](char c) { return isKeyChar(c, false); });
    if (!isKey) {
      return fail(open, "unsupported action \"" + std::string(content) +
                            "\" (only {{.key}} and comments are allowed)");
    }
    t.pieces_.push_back({true, std::string(key)});
  }
  return t;
}

// The lookup returns a view that must stay valid until it has been appended. Both callers meet
// this by returning views into the caller's data or of the constant kNoValue.
template <class Lookup>
std::string Template::run(Lookup lookup, Escape escape) const {
  std::string out;
  for (const auto& piece : pieces_) {
    if (!piece.isKey) {
      out += piece.text;
      continue;
    }
    const std::string_view value = lookup(piece.text);
    if (escape == Escape::JsonText) {
      // Byte for byte: no HTML escapes, bytes from 0x80 up copied as they are.
      json::AppendEscaped(
          out, value,
          {.escapeHtml = false, .replaceInvalidUtf8 = false, .escapeLineSeparators = false});
    } else {
      out += value;
    }
  }
  return out;
}

std::expected<std::string, Error> Template::Execute(const std::map<std::string, std::string>& data,
                                                    Escape escape) const {
  return run(
      [&](const std::string& key) {
        const auto it = data.find(key);
        return it == data.end() ? kNoValue : std::string_view(it->second);
      },
      escape);
}

// Scans the entries anew for each key piece, so the first of several entries with the same name
// wins and the cost grows with keys times entries.
std::expected<std::string, Error> Template::Execute(std::span<const Entry> data,
                                                    Escape escape) const {
  return run(
      [&](const std::string& key) {
        for (const auto& [name, value] : data) {
          if (name == key) return value;
        }
        return kNoValue;
      },
      escape);
}

}  // namespace tidewell::platform::texttemplate
