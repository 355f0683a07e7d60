/*
 * Builds the errors a refused request can end in, each with its kind, status code and finished
 * message. Every factory goes through Of, directly or by way of HeaderError, and then fills in the
 * extra fields its kind needs, such as the parameter's name and place or the allowed methods.
 * Values from the request are placed in the message as text, quoted for parse and content type
 * errors.
 */
#include "platform/openapi/errors.hpp"

#include "platform/log/log.hpp"

namespace tidewell::platform::openapi {

std::string QuoteText(std::string_view text) { return log::Quote(text); }

// The separator goes before every item but the first, so a and b with "," give "[a,b]" and an
// empty list gives "[]".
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
  // The message copies name and in, so it must be built before they are moved into the error
  // below.
  auto e = Of(ErrorKind::Parse, 400,
              "parsing " + name + " " + in + " from " + QuoteText(value) + " failed, because " +
                  std::string(reason));
  e.name = std::move(name);
  e.in = std::move(in);
  return e;
}

ApiError ApiError::NotFound(std::string_view escapedPath) {
  return Of(ErrorKind::NotFound, 404, "path " + std::string(escapedPath) + " was not found");
}

ApiError ApiError::MethodNotAllowed(std::string_view requested, std::vector<std::string> allowed) {
  // The list is printed before it is moved into the error: POST with GET and HEAD allowed reads
  // "method POST is not allowed, but [GET,HEAD] are".
  auto e = Of(ErrorKind::MethodNotAllowed, 405,
              "method " + std::string(requested) + " is not allowed, but " +
                  BracketList(allowed, ",") + " are");
  e.allowed = std::move(allowed);
  return e;
}

// A refused header: validation kind, named after the header.
static ApiError HeaderError(int code, std::string message, std::string header) {
  auto e = ApiError::Of(ErrorKind::Validation, code, std::move(message));
  e.name = std::move(header);
  e.in = "header";
  return e;
}

ApiError ApiError::InvalidContentType(std::string_view mediaType,
                                      const std::vector<std::string>& allowed) {
  return HeaderError(415,
                     "unsupported media type " + QuoteText(mediaType) + ", only " +
                         BracketList(allowed) + " are allowed",
                     "Content-Type");
}

ApiError ApiError::InvalidResponseFormat(const std::vector<std::string>& available) {
  return HeaderError(
      406, "unsupported media type requested, only " + BracketList(available) + " are available",
      "Accept");
}

// The code is stored as given, with no range check here.
ApiError ApiError::Coded(int code, std::string message) {
  return Of(ErrorKind::Coded, code, std::move(message));
}

ApiError ApiError::PlainError(std::string message) {
  return Of(ErrorKind::Plain, 500, std::move(message));
}

}  // namespace tidewell::platform::openapi
