// Test fixture for the REST API: serves an HTTP handler over a minimal HTTP/1.1 listener
// on 127.0.0.1:<free port> (running on the service's Asio pool), and a libcurl client to
// talk to it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/handler.hpp"

namespace tidewell::testing {

// The embedded API document's bytes.
const std::string& ApiDocumentText();

class ApiServer {
 public:
  explicit ApiServer(platform::http::Handler handler);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  unsigned short Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the target.
  std::string Url(std::string_view target) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  unsigned short port_ = 0;
};

struct HttpReply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  std::string error;  // a transport failure (empty when the exchange completed)

  std::optional<std::string> Header(std::string_view name) const;
};

struct HttpCall {
  std::string method = "GET";  // sent as written ("get" stays "get")
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; "Name;" sends an empty value
  std::optional<std::string> body;   // sent with Content-Length unless chunked
  bool chunked = false;              // send the body with chunked transfer encoding
  std::string requestTarget;         // sent in place of the URL's path when set
  std::chrono::milliseconds timeout{20000};
};

// One exchange on a fresh connection; the path is sent exactly as given.
HttpReply Fetch(const HttpCall& call);

}  // namespace tidewell::testing
