// The process-wide outbound HTTP/1.1 client.
//
// Every pool thread has its own part of the client, driven by that thread's io_context: a
// send made on a pool thread runs there from start to end, and its result is posted to the
// executor of the awaiting coroutine. A hop to a server reached directly (http:// or
// https://, no proxy, no user in the URL) runs on the client's own kept-alive connections
// (Asio, Beast's reply parser, OpenSSL), writing the bytes libcurl would; proxied hops, and
// every hop once some reply has set a cookie, run on libcurl's multi interface, whose
// sockets the same reactor watches. A send from a thread that holds no connection to the
// origin goes to a thread holding an idle one, so sequential sends share one kept-alive
// connection. Connections are reused (at most 100 kept idle in all, closed after 90 s idle;
// never one holding bytes nobody asked for), cookies live in one bounded in-memory store
// shared by every transfer, replies are gzip-decoded (no other coding), and 301/302/303 to
// http or https are followed as GET without a body (at most 10 times; credentials and
// cookies only to the same origin) while 307/308 come back as the reply. A request whose
// body may have reached the server is sent again only for methods that may be repeated.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"

namespace tidewell::platform::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  Headers headers;  // names are sent in canonical form ("Content-Type", "Authkey")
  std::string body;
  // The exchange ends by then at the latest, when that is sooner than the client's limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct HttpResponse {
  long status = 0;
  Headers headers;   // of the final reply, names as received
  std::string body;  // decoded (gzip removed)
  std::string url;   // the URL that gave the final reply (after redirects)
  // Set when the reply's head came but its body could not be read to the end or decoded;
  // `body` then holds what was read.
  std::string bodyError;

  // First value of the named header (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

using Result = std::expected<HttpResponse, Error>;

// Proxy settings as read from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (upper case first,
// then lower case). Requests to localhost and loopback addresses never use a proxy.
struct ProxySettings {
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;

  static ProxySettings FromEnvironment();
  // The proxy to use for this URL, or empty for a direct connection.
  std::string ProxyFor(std::string_view url) const;
};

struct ClientOptions {
  ProxySettings proxy;
  std::string caFile;  // CURLOPT_CAINFO when set (SSL_CERT_FILE)
  std::string caDir;   // CURLOPT_CAPATH when set (SSL_CERT_DIR)
  std::chrono::milliseconds exchangeTimeout{120'000};
  std::chrono::milliseconds connectTimeout{30'000};
  std::chrono::milliseconds idleTimeout{90'000};  // an idle kept-alive connection is closed then
  long maxIdleConnections = 100;                  // kept for reuse, over all threads
  std::size_t maxBodyBytes = 8u << 20;            // a larger reply is "reply body too large"
  std::string userAgent = std::string("Tidewell/") + TIDEWELL_VERSION;
  // Hops to plain http:// URLs without a proxy, while no reply has set a cookie, run on the
  // client's own HTTP/1.1 connections instead of libcurl (the same bytes go out); off, every
  // hop goes through libcurl.
  bool nativeHttp = true;

  // Proxies and trust roots from the environment, everything else as above.
  static ClientOptions FromEnvironment();
};

// "content-type" -> "Content-Type": first letter and every letter after '-' upper case,
// the rest lower case. Names holding a space or other invalid characters are kept as given.
std::string CanonicalHeaderName(std::string_view name);

class HttpClient {
 public:
  // The one client of the process, created on first use (safe when first calls race).
  static HttpClient& Shared();

  explicit HttpClient(ClientOptions options);
  ~HttpClient();  // fails transfers still running with "client stopped"
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Completes with the final reply, or an error when no reply came (bad URL, name not
  // resolved, connection or TLS failure, time limit, reply body too large). The error's
  // outcome says whether the request may have reached the server (see Outcome).
  template <class Token>
  auto AsyncSend(HttpRequest request, Token&& token) {
    return boost::asio::async_initiate<Token, void(Result)>(
        [this](auto handler, HttpRequest req) {
          auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked);
          submit(std::move(req), [h = std::move(handler), work](Result r) mutable {
            boost::asio::post(work, [h = std::move(h), r = std::move(r)]() mutable {
              std::move(h)(std::move(r));
            });
          });
        },
        token, std::move(request));
  }

  boost::asio::awaitable<Result> Send(HttpRequest request);
  boost::asio::awaitable<Result> Post(std::string url, Headers headers, std::string body);

 private:
  struct Engine;
  void submit(HttpRequest request, std::move_only_function<void(Result)> done);
  std::unique_ptr<Engine> engine_;
};

}  // namespace tidewell::platform::httpclient
