#include "platform/openapi/errors.hpp"

#include <cstdio>

namespace tidewell::platform::openapi {

namespace {

// Length of the UTF-8 sequence at text[i] and its code point, or 0 when invalid.
std::size_t utf8Sequence(std::string_view text, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(text[i]);
  std::size_t n;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = utf8Sequence(text, i, cp);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else if (cp >= 0x80 && cp < 0xA0) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string BracketList(const std::vector<std::string>& items, std::string_view separator) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out + "]";
}

ApiError ApiError::ParseError(std::string name, std::string in, std::string_view value,
                              std::string_view reason) {
  ApiError e;
  e.kind = ErrorKind::Parse;
  e.code = 400;
  e.message = "parsing " + name + " " + in + " from " + QuoteText(value) + " failed, because " +
              std::string(reason);
  e.name = std::move(name);
  e.in = std::move(in);
  return e;
}

ApiError ApiError::NotFound(std::string_view escapedPath) {
  ApiError e;
  e.kind = ErrorKind::NotFound;
  e.code = 404;
  e.message = "path " + std::string(escapedPath) + " was not found";
  return e;
}

ApiError ApiError::MethodNotAllowed(std::string_view requested, std::vector<std::string> allowed) {
  ApiError e;
  e.kind = ErrorKind::MethodNotAllowed;
  e.code = 405;
  e.message = "method " + std::string(requested) + " is not allowed, but " +
              BracketList(allowed, ",") + " are";
  e.allowed = std::move(allowed);
  return e;
}

ApiError ApiError::InvalidContentType(std::string_view mediaType,
                                      const std::vector<std::string>& allowed) {
  ApiError e;
  e.kind = ErrorKind::Validation;
  e.code = 415;
  e.message = "unsupported media type " + QuoteText(mediaType) + ", only " + BracketList(allowed) +
              " are allowed";
  e.name = "Content-Type";
  e.in = "header";
  return e;
}

ApiError ApiError::InvalidResponseFormat(const std::vector<std::string>& available) {
  ApiError e;
  e.kind = ErrorKind::Validation;
  e.code = 406;
  e.message = "unsupported media type requested, only " + BracketList(available) + " are available";
  e.name = "Accept";
  e.in = "header";
  return e;
}

ApiError ApiError::Coded(int code, std::string message) {
  ApiError e;
  e.kind = ErrorKind::Coded;
  e.code = code;
  e.message = std::move(message);
  return e;
}

ApiError ApiError::PlainError(std::string message) {
  ApiError e;
  e.kind = ErrorKind::Plain;
  e.code = 500;
  e.message = std::move(message);
  return e;
}

}  // namespace tidewell::platform::openapi
