// A small HTTP/1.1 server on 127.0.0.1 for tests: a stand-in for the SMS gateway (or any
// HTTP peer) that records every request and answers with a programmable reply.
//
//   tidewell::testing::GatewayStub gw;                   // listening on 127.0.0.1:<free port>
//   gw.SetReply({.status = 200, .body = R"({"a":"SUCCESSFUL"})"});
//   ... send to gw.Url("/api/v2/sendsms") ...
//   gw.WaitForRequests(1, 5s);
//   auto r = gw.Requests().at(0);                        // method, target, headers, body
//
// Forward-proxy stand-in: point HTTP_PROXY (or ProxySettings::httpProxy) at gw.Url() and
// send to any http:// URL; the stub receives the absolute-form target
// ("http://gateway.invalid/") and answers itself. It never resolves or contacts anything.
//
// Runs on its own io_context thread; every method is thread-safe. The destructor stops the
// server and closes open connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidewell::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // as on the request line
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  std::size_t connection = 0;  // which accepted connection it came on, counted from 1

  // First value of the header (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct StubReply {
  unsigned status = 200;
  // Extra headers, e.g. {"Set-Cookie", "sid=1; Path=/"} or {"Location", "/next"}.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool gzip = false;                   // send the body gzip-encoded (Content-Encoding: gzip)
  // When non-zero: send a body of this many 'x' bytes instead of `body`, streamed in
  // chunks so that the stub itself stays small.
  std::uint64_t streamBytes = 0;
  bool close = false;  // close the connection after this reply
};

// Certificate chain and key (PEM files) for a stub that speaks HTTPS.
struct StubTls {
  std::string certPem;
  std::string keyPem;
};

class GatewayStub {
 public:
  using Handler = std::function<StubReply(const RecordedRequest&)>;

  GatewayStub();                      // plain HTTP; starts listening at once
  explicit GatewayStub(StubTls tls);  // HTTPS (HTTP/1.1 over TLS) with these files
  ~GatewayStub();
  GatewayStub(const GatewayStub&) = delete;
  GatewayStub& operator=(const GatewayStub&) = delete;

  unsigned short Port() const;
  // "http://127.0.0.1:<port>" (https:// for a TLS stub) followed by the path.
  std::string Url(std::string_view path = "/") const;

  // The same reply for every request (default: 200 with an empty body).
  void SetReply(StubReply reply);
  // A reply computed per request; runs on the stub's thread. Replaces SetReply.
  void SetHandler(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  // Waits until at least n requests have arrived; false on timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Number of TCP connections accepted so far (shows connection reuse).
  std::size_t ConnectionCount() const;
  // Connections the peer has not closed yet; waits until at most n are open.
  std::size_t OpenConnectionCount() const;
  bool WaitForOpenConnectionsAtMost(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
};

// The bytes of a gzip member holding `data` (stored, not compressed); for tests that need
// gzip bodies without linking a compressor.
std::string GzipStored(std::string_view data);

}  // namespace tidewell::testing
