// The error model of the OpenAPI runtime: every refused request is one of these, and the
// error writer turns it into an HTTP reply.
#pragma once

#include <string>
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
};

struct ApiError {
  ErrorKind kind = ErrorKind::Coded;
  int code = 500;
  std::string message;
  std::string name;                  // validation and parse: the field or parameter name
  std::string in;                    // validation and parse: its location ("body", "header")
  std::vector<std::string> allowed;  // method not allowed: the allowed methods
  std::vector<ApiError> errors;      // composite: the errors it holds, in order

  static ApiError Required(std::string name, std::string in) {
    ApiError e;
    e.kind = ErrorKind::Validation;
    e.code = 602;
    e.message = name + " in " + in + " is required";
    e.name = std::move(name);
    e.in = std::move(in);
    return e;
  }
  static ApiError CompositeOf(std::vector<ApiError> list) {
    ApiError e;
    e.kind = ErrorKind::Composite;
    e.code = 422;
    e.message = "validation failure list";
    e.errors = std::move(list);
    return e;
  }
};

}  // namespace tidewell::platform::openapi
