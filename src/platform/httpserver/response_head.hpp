// The status line and header fields of an HTTP/1.x reply, as they go on the wire.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

namespace tidewell::platform::httpserver {

// What the session decided about a reply besides the handler's record.
struct ReplyShape {
  unsigned version = 11;  // of the request: 10 or 11
  bool keepAlive = true;  // the connection stays open after it
  std::string_view date;  // the Date value used when the handler set none
  bool head = false;      // the reply to a HEAD request
};

// Appends the head of the reply to out: the handler's headers (Content-Length and
// Transfer-Encoding dropped), Date, Content-Length (see StatesContentLength) and the
// Connection field the version and keep-alive call for, then the blank line. The body
// is not included: for HEAD the head alone is sent, Content-Length still counting the
// body (left out when there is none). Common replies are written directly; the rest
// (duplicate names, a Connection header of their own, values with outer blanks, unusual
// status codes) go through BeastResponseHead, so both give the same bytes. Throws as
// Beast does for a field too large for it.
void WriteResponseHead(const http::Response& r, const ReplyShape& shape, std::string& out);

// The same head built with Beast's fields and serializer.
void BeastResponseHead(const http::Response& r, const ReplyShape& shape, std::string& out);

// True for replies that never carry a body (1xx, 204, 304).
inline bool BodylessStatus(int status) {
  return status / 100 == 1 || status == 204 || status == 304;
}

// Whether the head states a Content-Length: never for 1xx, 204 and 304, nor for HEAD when
// the handler left the body out (its GET length is unknown, and 0 would be false).
inline bool StatesContentLength(const http::Response& r, const ReplyShape& shape) {
  return !BodylessStatus(r.status) && !(shape.head && r.body.empty());
}

}  // namespace tidewell::platform::httpserver
