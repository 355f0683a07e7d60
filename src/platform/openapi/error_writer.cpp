/*
 * Turns an ApiError, or the lack of one, into a JSON reply with a status, a code and a message. A
 * composite is first reduced to its first leaf error, and the kind of the remaining error then
 * picks the status and any extra header.
 */
#include "platform/openapi/error_writer.hpp"

#include "platform/json/json_writer.hpp"

namespace tidewell::platform::openapi {

namespace {

// Collects pointers to the leaves, not copies, so the list is valid only while the outer error
// lives unchanged.
void flattenInto(const ApiError& error, std::vector<const ApiError*>& out) {
  if (error.kind != ErrorKind::Composite) {
    out.push_back(&error);
    return;
  }
  for (const auto& inner : error.errors) flattenInto(inner, out);
}

void writeReply(http::Response& rw, const http::Request& request, int status, int code,
                std::string_view message) {
  rw.status = status;
  if (request.method != "HEAD") rw.body = ErrorReplyBody(code, message);
}

}  // namespace

std::string ErrorReplyBody(int code, std::string_view message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":" + json::Quote(message, true) + "}";
}

std::vector<const ApiError*> Flatten(const ApiError& error) {
  std::vector<const ApiError*> out;
  flattenInto(error, out);
  return out;
}

void ServeError(http::Response& rw, const http::Request& request, const ApiError* error) {
  rw.SetHeader("Content-Type", "application/json");
  if (error != nullptr && error->kind == ErrorKind::Composite) {
    auto flat = Flatten(*error);
    // A composite with no leaf, even one that holds only empty composites, ends up as "Unknown
    // error".
    error = flat.empty() ? nullptr : flat.front();
  }
  if (error == nullptr) {
    writeReply(rw, request, 500, 500, "Unknown error");
    return;
  }
  switch (error->kind) {
    case ErrorKind::MethodNotAllowed: {
      std::string allow;
      for (const auto& m : error->allowed) {
        if (!allow.empty()) allow += ',';
        allow += m;
      }
      rw.AddHeader("Allow", allow);
      [[fallthrough]];
    }
    case ErrorKind::Validation:
    case ErrorKind::Parse:
    case ErrorKind::NotFound:
    case ErrorKind::Coded:
      // The body keeps the original code even when the status can't: 404 gives status 404 and code
      // 404, while 602 gives status 422 and code 602.
      writeReply(rw, request, error->code < 600 ? error->code : 422, error->code, error->message);
      return;
    case ErrorKind::Composite:  // flattened above
    case ErrorKind::Plain:
      writeReply(rw, request, 500, 500, error->message);
      return;
  }
}

}  // namespace tidewell::platform::openapi
