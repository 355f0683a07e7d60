// The interface between the HTTP server (HTTP/1.1 and HTTP/2) and the application.
//
// The server reads a whole request (header and body) before it calls the handler, and
// sends the response after the handler has finished: the handler fills a Response.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidewell::platform::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive ASCII comparison of header names.
bool HeaderNameEquals(std::string_view a, std::string_view b);

struct Request {
  std::string method;  // as sent ("get" stays "get")
  std::string target;  // request target as sent: escaped path and optional "?query"
                       // (or the absolute form, scheme and authority before the path)
  HeaderList headers;  // in arrival order, names as sent
  // The declared Content-Length, when the request carried that header.
  std::optional<std::uint64_t> contentLength;
  std::string body;           // the whole body (chunked bodies already decoded)
  std::string remoteAddress;  // "ip:port" of the client, or "@" for a Unix socket client
  std::string protocol;       // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  bool tls = false;
  // Left to the application: its router puts here what it matched, for the handlers behind
  // it, while it serves the request. The server never reads it.
  const void* routeMatch = nullptr;

  // First value of a header, or nothing when absent.
  std::optional<std::string_view> Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return Header(name).has_value(); }
  // The path part of target (before '?', after the authority of an absolute form), still
  // escaped.
  std::string_view EscapedPath() const;
};

struct Response {
  int status = 200;
  HeaderList headers;  // written as given; an empty value is written as an empty header
  std::string body;

  // Replaces every header of that name with one entry.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  std::optional<std::string_view> Header(std::string_view name) const;
};

// Runs on the pool thread of its connection (HTTP/2: its streams' handlers interleave there
// at every suspension), so long synchronous work holds up that connection; waiting on I/O
// does not. A thrown exception abandons the exchange: the server logs it with the client's
// address and closes the connection (HTTP/1.1) or resets the stream (HTTP/2); nothing of
// the response is sent.
using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

// Optional, beside the handler: called on the connection's pool thread once a request's head
// is complete (method, target, headers, remote address, protocol and TLS set; no body read
// yet). True means it has answered the request in the Response: the server sends that and
// never reads the body nor calls the handler (HTTP/1.1 closes the connection when a body
// was still to come; HTTP/2 drops the rest of the stream). Must not block.
using HeadCheck = std::function<bool(const Request&, Response&)>;

}  // namespace tidewell::platform::http
