// The head of HTTP/1.x replies: the direct writer against Beast's serializer.
#include "platform/httpserver/response_head.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tidewell::platform::httpserver {
namespace {

// Compares two writers of a reply's head, WriteResponseHead and BeastResponseHead, which must
// produce the same bytes for the same response and shape. Each table row builds a response with
// reply, runs both writers on it and compares the results; some rows also spell out the exact
// head. The date is a fixed input passed in the shape, so the expected text does not depend on the
// clock. The last test covers a field too large to be written, which must throw.
constexpr std::string_view kDate = "Sat, 02 Jan 2027 03:00:00 GMT";

// With no body given the reply has an empty one. The HEAD rows depend on this, since an empty body
// there means that no Content-Length is written.
http::Response reply(int status, http::HeaderList headers, std::string body = "") {
  http::Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(ResponseHead, SameBytesAsBeast) {
  struct Case {
    const char* name;
    http::Response r;
    // In order: the version (11 or 10), whether the connection stays open, the date, and whether
    // the reply answers HEAD. Only a departure from the version's default is written: {11, true}
    // adds no Connection line, {11, false} adds close and {10, true} adds keep-alive. An empty
    // body gives "Content-Length: 0" normally but no such line for HEAD.
    ReplyShape shape;
    std::string expected = "";  // when set: the exact head
  } cases[] = {
      {"json reply",
       reply(200, {{"Content-Type", "application/json"}}, "{}"),
       {11, true, kDate},
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 2\r\n\r\n"},
      {"closing 1.1",
       reply(404, {{"x-a", "1"}}, "nope"),
       {11, false, kDate},
       "HTTP/1.1 404 Not Found\r\nx-a: 1\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"},
      {"keep-alive 1.0",
       reply(200, {}, "a"),
       {10, true, kDate},
       "HTTP/1.0 200 OK\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\n"},
      {"closing 1.0", reply(200, {}, "a"), {10, false, kDate}},
      {"own date",
       reply(200, {{"date", "yesterday"}, {"X", ""}}, "ab"),
       {11, true, kDate},
       "HTTP/1.1 200 OK\r\ndate: yesterday\r\nX: \r\nContent-Length: 2\r\n\r\n"},
      {"framing fields dropped",
       reply(201, {{"content-length", "99"}, {"Transfer-Encoding", "chunked"}, {"Y", "z"}}, "abc"),
       {11, true, kDate}},
      {"bodyless statuses", reply(204, {{"X", "1"}}, "ignored"), {11, true, kDate}},
      {"not modified", reply(304, {}, ""), {11, false, kDate}},
      {"informational", reply(103, {{"Link", "</a>"}}), {11, true, kDate}},
      {"unknown status",
       reply(299, {}, "x"),
       {11, true, kDate},
       "HTTP/1.1 299 status code 299\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 1\r\n\r\n"},
      {"largest status", reply(999, {}, "x"), {11, true, kDate}},
      // Beast's own handling: grouping, Connection tokens, trimmed values.
      {"duplicate names grouped",
       reply(200, {{"A", "1"}, {"B", "2"}, {"a", "3"}}),
       {11, true, kDate},
       "HTTP/1.1 200 OK\r\nA: 1\r\na: 3\r\nB: 2\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 0\r\n\r\n"},
      {"own connection close kept", reply(200, {{"Connection", "close"}}), {11, false, kDate}},
      {"own connection on keep-alive",
       reply(200, {{"Connection", "keep-alive, Upgrade"}}),
       {11, true, kDate}},
      {"own connection on 1.0", reply(200, {{"connection", "close"}}), {10, true, kDate}},
      {"blanks around a value",
       reply(200, {{"X", " padded\t"}}),
       {11, true, kDate},
       "HTTP/1.1 200 OK\r\nX: padded\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 0\r\n\r\n"},
      // HEAD: the length of the body the handler gave, and none when it gave none.
      {"head with its body",
       reply(200, {{"Content-Type", "application/json"}}, "{}"),
       {11, true, kDate, true},
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 2\r\n\r\n"},
      {"head without a body",
       reply(405, {{"Allow", "GET"}}),
       {11, true, kDate, true},
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nDate: " + std::string(kDate) + "\r\n\r\n"},
      {"head without a body, closing",
       reply(404, {{"X", "1"}, {"x", "2"}}),
       {11, false, kDate, true}},
      {"field near Beast's limit",
       reply(200, {{"X-Big", std::string(61000, 'v')}}),
       {11, true, kDate}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both writers must append to what the string already holds. One that cleared or overwrote it
    // would lose the "kept|" prefix.
    std::string direct = "kept|", beast = "kept|";
    WriteResponseHead(c.r, c.shape, direct);
    BeastResponseHead(c.r, c.shape, beast);
    EXPECT_EQ(direct, beast);
    // Agreement alone would let both writers change together, so these rows pin the bytes
    // themselves.
    if (!c.expected.empty()) EXPECT_EQ(direct, "kept|" + c.expected);
  }
}

// Marks the upper end of what the table covers: a value of 61000 bytes is written there, while
// 70000 bytes must raise std::length_error rather than yield a shortened head.
TEST(ResponseHead, FieldsBeastCannotHoldThrow) {
  auto r = reply(200, {{"X-Huge", std::string(70000, 'v')}});
  std::string out;
  EXPECT_THROW(WriteResponseHead(r, {11, true, kDate}, out), std::length_error);
}

}  // namespace
}  // namespace tidewell::platform::httpserver
