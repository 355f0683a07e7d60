/*
 * Puts a handler behind a real HTTP listener on loopback and provides a blocking curl client to
 * call it. The constructor starts acceptLoop, which spawns a session for each connection; a
 * session reads a request, awaits the handler and writes the reply until keep-alive ends or
 * something throws. Server object and coroutines share State through a shared_ptr, and its mutex
 * guards the stream set and the stopped flag. The destructor posts its work to the acceptor's
 * strand, so the I/O pool must still be running then.
 */
#include "swagger_gen/restapi/api/api_fixture.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/runtime/io_pool.hpp"
#include "swagger_gen/restapi/embedded_spec.hpp"

namespace tidewell::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

const std::string& ApiDocumentText() {
  static const std::string text(restapi::SwaggerJSON);
  return text;
}

// ---- server ----

struct ApiServer::State {
  explicit State(platform::http::Handler h)
      : handler(std::move(h)), acceptor(asio::make_strand(platform::NextIoContext())) {}
  platform::http::Handler handler;
  tcp::acceptor acceptor;
  std::mutex mutex;
  std::set<std::shared_ptr<beast::tcp_stream>> streams;  // open connections
  bool stopped = false;
};

namespace {

// Serves one connection. Failures of reading, handler or writing arrive as exceptions and end the
// loop, and the stream then removes itself from the shared set.
asio::awaitable<void> session(std::shared_ptr<ApiServer::State> state,
                              std::shared_ptr<beast::tcp_stream> stream) {
  // Lives across requests, because a read may already have fetched the start of the next one.
  beast::flat_buffer buffer;
  try {
    for (;;) {
      // A parser handles a single message, so each round needs a new one.
      bhttp::request_parser<bhttp::string_body> parser;
      // A larger body makes async_read throw, which closes the connection without a reply.
      parser.body_limit(64 * 1024 * 1024);
      stream->expires_after(std::chrono::seconds(30));
      co_await bhttp::async_read(*stream, buffer, parser, asio::use_awaitable);
      auto& msg = parser.get();

      platform::http::Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg)
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      if (msg.count(bhttp::field::content_length))
        req.contentLength = std::stoull(std::string(msg[bhttp::field::content_length]));
      req.body = std::move(msg.body());
      req.protocol = "HTTP/1.1";
      auto ep = stream->socket().remote_endpoint();
      req.remoteAddress = ep.address().to_string() + ":" + std::to_string(ep.port());

      platform::http::Response rsp;
      co_await state->handler(req, rsp);

      bhttp::response<bhttp::string_body> out;
      out.version(11);
      out.result(static_cast<unsigned>(rsp.status));
      // insert keeps repeated names, such as two Set-Cookie headers, where set would leave only
      // the last.
      for (const auto& [name, value] : rsp.headers) out.insert(name, value);
      bool head = req.method == "HEAD";
      if (!head) out.body() = std::move(rsp.body);
      out.prepare_payload();
      if (head) out.content_length(0);
      // Only the body was moved out of msg, so its headers can still be asked here and after the
      // write.
      out.keep_alive(msg.keep_alive());
      // Renews the deadline so that time spent in the handler does not count against the write.
      stream->expires_after(std::chrono::seconds(30));
      co_await bhttp::async_write(*stream, out, asio::use_awaitable);
      if (!msg.keep_alive()) break;
    }
  } catch (const std::exception&) {
    // The client went away, sent garbage or the handler abandoned the exchange.
  }
  beast::error_code ec;
  stream->socket().shutdown(tcp::socket::shutdown_both, ec);
  std::lock_guard lock(state->mutex);
  state->streams.erase(stream);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<ApiServer::State> state) {
  for (;;) {
    // Each connection gets its own strand, which keeps its session and the close posted by the
    // destructor from running at the same time.
    auto strand = asio::make_strand(platform::NextIoContext());
    tcp::socket socket(strand);
    // as_tuple delivers the error as a value, so closing the acceptor ends the loop through ec
    // instead of an exception.
    auto [ec] = co_await state->acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    {
      std::lock_guard lock(state->mutex);
      // An accept can complete just before the shutdown task runs and resume after it. Without
      // this check that stream would join the set too late to be closed.
      if (state->stopped) break;
      state->streams.insert(stream);
    }
    asio::co_spawn(strand, session(state, stream), asio::detached);
  }
}

}  // namespace

ApiServer::ApiServer(platform::http::Handler handler)
    : state_(std::make_shared<State>(std::move(handler))) {
  // Port 0 lets the system pick a free port, which is read back after bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  // Listening starts before the constructor returns, so a client may connect even if acceptLoop
  // has not run yet.
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->acceptor.get_executor(), acceptLoop(state_), asio::detached);
}

ApiServer::~ApiServer() {
  // Shared with the posted task, which may still run after the wait below has timed out.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::post(state_->acceptor.get_executor(), [state = state_, done] {
    beast::error_code ec;
    state->acceptor.close(ec);
    std::lock_guard lock(state->mutex);
    state->stopped = true;
    // Each socket is closed on its own strand, since its session may be using it. Capturing s
    // keeps the stream alive if the session erases it first.
    for (const auto& s : state->streams)
      asio::post(s->get_executor(), [s] {
        beast::error_code ignored;
        s->socket().close(ignored);
      });
    done->set_value();
  });
  // Waits for the acceptor to close and the socket closes to be posted, not for sessions to end;
  // those hold State themselves.
  future.wait_for(std::chrono::seconds(10));
}

std::string ApiServer::Url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

// ---- client ----

std::optional<std::string> HttpReply::Header(std::string_view name) const {
  // With repeated headers the first one received wins.
  for (const auto& [n, v] : headers)
    if (platform::http::HeaderNameEquals(n, name)) return v;
  return std::nullopt;
}

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
};

// curl may deliver the body in several pieces, hence the append. Returning any other count than it
// passed would abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called once per header line. "Content-Type: text/plain\r\n" is stored as "Content-Type" and
// "text/plain"; the blank line that ends the headers has no colon and is skipped.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* reply = static_cast<HttpReply*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    reply->headers.clear();  // a new response (after 100 Continue)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    reply->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

struct Upload {
  std::string_view data;
  size_t offset = 0;
};

// Hands out the next piece of the upload. Ten bytes with room for four go out as 4, 4 and 2; the 0
// after that tells curl the body is complete.
size_t onRead(char* buffer, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t count = std::min(size * n, up->data.size() - up->offset);
  std::copy_n(up->data.data() + up->offset, count, buffer);
  up->offset += count;
  return count;
}

}  // namespace

// Performs one blocking exchange on a new handle. A transport failure goes to reply.error; an HTTP
// status such as 404 is a normal reply.
HttpReply Fetch(const HttpCall& call) {
  static CurlGlobal global;
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) {
    reply.error = "curl_easy_init failed";
    return reply;
  }
  curl_slist* headers = nullptr;
  for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  // A header name without a value removes curl's own Expect header, so a large body is not held
  // back for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  Upload upload;
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  // Keeps curl from resolving "/../" and "/./", so the server sees the path as written.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (!call.requestTarget.empty())
    curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, call.requestTarget.c_str());
  // Ignores proxy settings from the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  if (call.method == "HEAD") {
    // Tells curl that no body follows; naming HEAD only as a custom method would leave it waiting
    // for one.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (call.body && call.chunked) {
    upload.data = *call.body;
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    // Upload mode would send PUT by itself, so the method is set explicitly.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  } else if (call.body) {
    // curl does not copy these bytes, so call.body must last until the transfer ends. The explicit
    // size lets the body contain NULs.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  } else if (call.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  // Set last because the chunked branch may still add to the list, which must stay allocated until
  // the transfer is over.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK)
    reply.error = curl_easy_strerror(rc);
  else
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace tidewell::testing
