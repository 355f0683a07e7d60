// The error model of the OpenAPI runtime: every refused request is one of these, and the
// error writer turns it into an HTTP reply.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidewell::platform::openapi {

enum class ErrorKind {
  Validation,        // a schema or media-type check failed (codes 415, 406, 602, ...)
  Parse,             // a value could not be parsed (code 400)
  NotFound,          // no route has the path (404)
  MethodNotAllowed,  // other methods have the path (405)
  Composite,         // a list of errors (422, "validation failure list")
  Coded,             // any other error with a numeric code
  Plain,             // an error without a numeric code (answered as 500)
};

struct ApiError {
  ErrorKind kind = ErrorKind::Coded;
  int code = 500;
  std::string message;
  std::string name;                  // validation and parse: the field or parameter name
  std::string in;                    // validation and parse: its location ("body", "header")
  std::vector<std::string> allowed;  // method not allowed: the allowed methods
  std::vector<ApiError> errors;      // composite: the errors it holds, in order

  static ApiError Of(ErrorKind kind, int code, std::string message) {
    ApiError e;
    e.kind = kind;
    e.code = code;
    e.message = std::move(message);
    return e;
  }
  static ApiError Required(std::string name, std::string in) {
    auto e = Of(ErrorKind::Validation, 602, name + " in " + in + " is required");
    e.name = std::move(name);
    e.in = std::move(in);
    return e;
  }
  static ApiError CompositeOf(std::vector<ApiError> list) {
    auto e = Of(ErrorKind::Composite, 422, "validation failure list");
    e.errors = std::move(list);
    return e;
  }
  // "parsing %s %s from %q failed, because %s"
  static ApiError ParseError(std::string name, std::string in, std::string_view value,
                             std::string_view reason);
  static ApiError NotFound(std::string_view escapedPath);
  static ApiError MethodNotAllowed(std::string_view requested, std::vector<std::string> allowed);
  // 415 "unsupported media type %q, only %v are allowed"
  static ApiError InvalidContentType(std::string_view mediaType,
                                     const std::vector<std::string>& allowed);
  // 406 "unsupported media type requested, only %v are available"
  static ApiError InvalidResponseFormat(const std::vector<std::string>& available);
  static ApiError Coded(int code, std::string message);
  static ApiError PlainError(std::string message);
};

// A text in double quotes with backslash escapes for quotes, backslashes, control
// characters and bytes that are not UTF-8 (as %q prints it).
std::string QuoteText(std::string_view text);
// "[a b c]"
std::string BracketList(const std::vector<std::string>& items, std::string_view separator = " ");

}  // namespace tidewell::platform::openapi
