/*
 * Appends the status line and header fields of a reply to a string, up to and including the blank
 * line; the body itself is not written. WriteResponseHead first asks direct() whether plain
 * appends would match Beast's output and hands any other reply to BeastResponseHead, which builds
 * a Beast message and serializes it. Both paths must stay byte for byte alike, so a change to
 * field order, reason text or connection handling belongs in both.
 */
#include "platform/httpserver/response_head.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>

namespace tidewell::platform::httpserver {
namespace bhttp = boost::beast::http;
using http::HeaderNameEquals;

namespace {

// Beast keeps a field with its separators in 16 bits; anything near that goes its way.
constexpr std::size_t kDirectFieldMax = 60000;

// The handler's own framing fields are discarded on both paths; the length is stated from the
// body's real size instead.
bool droppedField(std::string_view name) {
  return HeaderNameEquals(name, "Content-Length") || HeaderNameEquals(name, "Transfer-Encoding");
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Whether the direct writer gives the same bytes as Beast for this reply.
bool direct(const http::Response& r) {
  // to_chars pads nothing, so a status of 99 would come out with two digits.
  if (r.status < 100 || r.status > 999) return false;
  const auto& hs = r.headers;
  for (std::size_t i = 0; i < hs.size(); ++i) {
    const auto& [name, value] = hs[i];
    if (name.empty() || name.size() > kDirectFieldMax || value.size() > kDirectFieldMax)
      return false;
    // Beast trims outer blanks from a value on insert, while appendField copies it as it stands.
    if (!value.empty() && (blank(value.front()) || blank(value.back()))) return false;
    // Beast's keep_alive() edits an existing Connection field, where the direct writer could only
    // append a second one.
    if (HeaderNameEquals(name, "Connection")) return false;
    // Beast groups fields of one name together.
    for (std::size_t j = 0; j < i; ++j)
      if (HeaderNameEquals(hs[j].first, name)) return false;
  }
  return true;
}

std::string_view reasonOf(int status) {
  return bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

void WriteResponseHead(const http::Response& r, const ReplyShape& shape, std::string& out) {
  if (!direct(r)) return BeastResponseHead(r, shape, out);
  char digits[24];
  out.append(shape.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  auto end = std::to_chars(digits, digits + sizeof digits, r.status).ptr;
  out.append(digits, end).push_back(' ');
  // An unlisted status such as 299 gives "299 status code 299"; digits must still hold the status
  // here, as the length overwrites it later.
  if (auto reason = reasonOf(r.status); reason != "<unknown-status>")
    out.append(reason);
  else
    out.append("status code ").append(digits, end);
  out.append("\r\n");
  bool date = false;
  for (const auto& [name, value] : r.headers) {
    if (droppedField(name)) continue;
    date = date || HeaderNameEquals(name, "Date");
    appendField(out, name, value);
  }
  // The handler's Date wins over the shape's.
  if (!date) appendField(out, "Date", shape.date);
  if (StatesContentLength(r, shape)) {
    end = std::to_chars(digits, digits + sizeof digits, r.body.size()).ptr;
    appendField(out, "Content-Length", std::string_view(digits, end - digits));
  }
  // What Beast's keep_alive() leaves when the reply had no Connection field.
  if (shape.version == 10 && shape.keepAlive) appendField(out, "Connection", "keep-alive");
  // HTTP/1.1 persists by default and 1.0 closes, so only a departure from the default is stated.
  if (shape.version != 10 && !shape.keepAlive) appendField(out, "Connection", "close");
  out.append("\r\n");
}

void BeastResponseHead(const http::Response& r, const ReplyShape& shape, std::string& out) {
  bhttp::response<bhttp::empty_body> res;
  res.version(shape.version);
  res.result(static_cast<unsigned>(r.status));
  if (reasonOf(r.status) == "<unknown-status>")
    res.reason("status code " + std::to_string(r.status));
  for (const auto& [name, value] : r.headers)
    if (!droppedField(name)) res.insert(name, value);
  if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, shape.date);
  if (StatesContentLength(r, shape)) res.content_length(r.body.size());
  res.keep_alive(shape.keepAlive);

  bhttp::response_serializer<bhttp::empty_body> sr(res);
  // Splitting keeps header and body in separate steps, so the loop can end exactly after the
  // header.
  sr.split(true);
  boost::system::error_code ec;
  while (!sr.is_header_done()) {
    std::size_t taken = 0;
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        taken += b.size();
      }
    });
    if (ec) throw boost::system::system_error(ec);
    // next() may offer the header in pieces; consuming just what was copied keeps bytes from being
    // repeated or lost.
    sr.consume(taken);
  }
}

}  // namespace tidewell::platform::httpserver
