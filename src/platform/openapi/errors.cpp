/*
 * Builds the runtime's errors, each with the kind, code and finished message that the error writer
 * later puts in the reply. The factories share two text helpers, one for quoting a value and one
 * for listing alternatives in brackets.
 */
#include "platform/openapi/errors.hpp"

#include "platform/log/log.hpp"

namespace tidewell::platform::openapi {

std::string QuoteText(std::string_view text) { return log::Quote(text); }

// An empty list gives "[]"; GET and POST with "," as separator give "[GET,POST]". Items are copied
// as they are, without quoting.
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
  // The message must be built before name and in are moved from below; afterwards their contents
  // are unspecified.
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
  // For PUT with GET and POST allowed this reads "method PUT is not allowed, but [GET,POST] are".
  // The list is moved only afterwards, and the error writer takes the Allow header from it.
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
  // Kept as given; the error writer answers codes of 600 and above with status 422.
  e.code = code;
  e.message = std::move(message);
  return e;
}

ApiError ApiError::PlainError(std::string message) {
  ApiError e;
  e.kind = ErrorKind::Plain;
  // The error writer answers this kind with 500 by its kind, without reading this field.
  e.code = 500;
  e.message = std::move(message);
  return e;
}

}  // namespace tidewell::platform::openapi
