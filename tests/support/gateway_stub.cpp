/*
 * Runs an HTTP/1.1 server, plain or over TLS, on a background thread and keeps what it receives
 * for the test to inspect. One coroutine accepts connections and starts a session for each; a
 * session reads a request, passes it to replyFor, which records it and picks the answer, and
 * writes that answer back. The test's thread meets the server's thread only in the state behind
 * Server's mutex, and a single condition variable reports both new requests and ended connections.
 * GatewayStub's methods are thin locked views of that state.
 */
#include "support/gateway_stub.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cctype>
#include <thread>

namespace tidewell::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// With this token a failed operation returns its error code as a value instead of throwing, so the
// coroutines below can leave their loops in the ordinary way.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The characters are taken as unsigned because std::tolower is undefined for negative values other
// than EOF.
bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The table is built once, on the first call, and then serves one lookup per byte. Empty input
// gives 0, since the start value and the final XOR cancel out.
std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Lowest byte first, whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
void putLe32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// A header sent with an empty value looks the same as an absent one here; HasHeader tells them
// apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return sameName(h.first, name); });
}

std::string GzipStored(std::string_view data) {
  // The length is given because the header contains zero bytes, at which a plain C string would
  // end.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  // Deflate "stored" blocks of at most 65535 bytes; the last one has BFINAL set.
  std::size_t pos = 0;
  // The test comes last so that empty data still gets one final block. 70000 bytes become blocks
  // of 65535 and 4465, each with 5 bytes in front: 10 + 5 + 5 + 8 = 28 bytes more than the data.
  do {
    const std::size_t n = std::min<std::size_t>(65535, data.size() - pos);
    const bool last = pos + n == data.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    // The length is repeated with its bits inverted, as the format requires: a block of 5 bytes
    // starts 05 00 FA FF after its flag byte.
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out.append(data.substr(pos, n));
    pos += n;
  } while (pos < data.size());
  putLe32(out, crc32(data));
  // The trailer holds the size modulo 2^32, so the cast may drop the upper bits.
  putLe32(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

struct GatewayStub::Server {
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> tls;  // set for an HTTPS stub
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::thread thread;

  mutable std::mutex mutex;  // guards everything below
  mutable std::condition_variable arrived;
  StubReply reply;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  std::size_t openConnections = 0;

  // Port 0 lets the kernel choose, and the choice is read back before the thread starts, so `port`
  // can be read without the lock. The socket already listens when the constructor returns, so a
  // client can connect at once.
  explicit Server(const StubTls* files) {
    if (files) {
      tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      tls->use_certificate_chain_file(files->certPem);
      tls->use_private_key_file(files->keyPem, asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // This has to come before run(), which returns immediately when the context has no work.
    asio::co_spawn(io, accept(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  // The acceptor is closed on the server's own thread, the one that uses it. The join then waits
  // for that thread, including a handler that is still running.
  ~Server() {
    asio::post(io, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
      io.stop();
    });
    thread.join();
  }

  // Each connection gets its own coroutine, so a delayed reply on one does not hold up the others.
  // A failed accept ends the loop for good.
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      if (ec) co_return;
      std::size_t number = 0;
      {
        std::lock_guard lock(mutex);
        number = ++connections;
        ++openConnections;
      }
      if (tls) {
        asio::co_spawn(io, secureSession(std::move(socket), number), asio::detached);
      } else {
        asio::co_spawn(io, session(boost::beast::tcp_stream(std::move(socket)), number),
                       asio::detached);
      }
    }
  }

  // The handler is copied and then called without the lock, so it may use the stub's own methods,
  // such as RequestCount, without deadlock. The request is recorded before the answer is sent, so
  // WaitForRequests can return before the client has its reply.
  StubReply replyFor(const RecordedRequest& rec) {
    Handler h;
    StubReply r;
    {
      std::lock_guard lock(mutex);
      requests.push_back(rec);
      h = handler;
      r = reply;
    }
    arrived.notify_all();
    return h ? h(rec) : r;
  }

  // A connection counts from its accept, so one that fails the handshake is still in
  // ConnectionCount and has to be reported as ended here; otherwise session does that.
  asio::awaitable<void> secureSession(tcp::socket socket, std::size_t connection) {
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream(std::move(socket), *tls);
    boost::beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
    if (ec) {  // e.g. the client refused our certificate
      connectionEnded();
      co_return;
    }
    co_await session(std::move(stream), connection);
  }

  template <class Stream>
  asio::awaitable<void> session(Stream stream, std::size_t connection) {
    auto& lowest = boost::beast::get_lowest_layer(stream);
    // The buffer lives as long as the connection, since a read may already take in bytes of the
    // next request. The parser is made anew because it handles one message only.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 64u << 20 is 64 MiB; a larger body makes the read fail and ends the connection.
      parser.body_limit(64u << 20);
      // The limit also covers the idle time before the next request on a kept connection.
      lowest.expires_after(std::chrono::seconds(60));
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
      if (ec) break;
      const auto& req = parser.get();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& field : req) {
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      rec.body = req.body();
      rec.connection = connection;
      const bool keepAlive = req.keep_alive();
      StubReply r = replyFor(rec);

      if (r.delay.count() > 0) {
        asio::steady_timer timer(io, r.delay);
        auto [tec] = co_await timer.async_wait(kUseTuple);
        if (tec) break;
      }
      // The 60 seconds set for reading would otherwise run on through the delay and the write, and
      // cut off a long delay or a slow reader.
      lowest.expires_never();
      const bool again = keepAlive && !r.close;
      // This branch writes the head by hand so that the body never exists as a whole in memory;
      // `body` and `gzip` of the reply have no effect here.
      if (r.streamBytes > 0) {
        std::string head = "HTTP/1.1 " + std::to_string(r.status) +
                           " Stub\r\nContent-Length: " + std::to_string(r.streamBytes) + "\r\n";
        for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
        head += "\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head), kUseTuple);
        if (wec) break;
        const std::string chunk(64 * 1024, 'x');
        std::uint64_t left = r.streamBytes;
        bool failed = false;
        // The same chunk is sent again and again, the last time in part: 150000 bytes go out as
        // 65536, 65536 and 18928.
        while (left > 0 && !failed) {
          const std::size_t now = std::min<std::uint64_t>(left, chunk.size());
          auto [cec, cn] =
              co_await asio::async_write(stream, asio::buffer(chunk.data(), now), kUseTuple);
          failed = static_cast<bool>(cec);
          left -= now;
        }
        if (failed || !again) break;
        continue;
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(r.status);
      // insert keeps repeated names, so a reply can carry several Set-Cookie headers; set would
      // replace the earlier one.
      for (const auto& [name, value] : r.headers) res.insert(name, value);
      if (r.gzip) {
        res.set(http::field::content_encoding, "gzip");
        res.body() = GzipStored(r.body);
      } else {
        res.body() = r.body;
      }
      res.keep_alive(again);
      // Content-Length is derived from the body, so this must follow the choice between plain and
      // gzip.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, kUseTuple);
      if (wec || !again) break;
    }
    // The peer may already be gone, so a failed shutdown is of no interest.
    boost::system::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    connectionEnded();
  }

  // Waiters for requests are woken as well, as they share the condition variable; each checks its
  // own condition again.
  void connectionEnded() {
    {
      std::lock_guard lock(mutex);
      --openConnections;
    }
    arrived.notify_all();
  }
};

GatewayStub::GatewayStub() : server_(std::make_unique<Server>(nullptr)) {}
// Server reads both files in its constructor and does not keep the pointer, so the parameter need
// not live longer.
GatewayStub::GatewayStub(StubTls tls) : server_(std::make_unique<Server>(&tls)) {}
GatewayStub::~GatewayStub() = default;

unsigned short GatewayStub::Port() const { return server_->port; }

std::string GatewayStub::Url(std::string_view path) const {
  return std::string(server_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(server_->port) + std::string(path);
}

// The handler is cleared because replyFor prefers it over the stored reply.
void GatewayStub::SetReply(StubReply reply) {
  std::lock_guard lock(server_->mutex);
  server_->reply = std::move(reply);
  server_->handler = nullptr;
}

// The stored reply stays, so an empty handler brings it back into use.
void GatewayStub::SetHandler(Handler handler) {
  std::lock_guard lock(server_->mutex);
  server_->handler = std::move(handler);
}

// Returns a copy, which stays fixed while further requests arrive.
std::vector<RecordedRequest> GatewayStub::Requests() const {
  std::lock_guard lock(server_->mutex);
  return server_->requests;
}

std::size_t GatewayStub::RequestCount() const {
  std::lock_guard lock(server_->mutex);
  return server_->requests.size();
}

// n counts from the start of the stub, not from this call: after 2 earlier requests, waiting for
// the next one takes n = 3.
bool GatewayStub::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(server_->mutex);
  return server_->arrived.wait_for(lock, timeout, [&] { return server_->requests.size() >= n; });
}

std::size_t GatewayStub::ConnectionCount() const {
  std::lock_guard lock(server_->mutex);
  return server_->connections;
}

// A connection counts as open only once accepted, so with n = 0 this is true at once when no
// client has come yet.
bool GatewayStub::WaitForOpenConnectionsAtMost(std::size_t n,
                                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(server_->mutex);
  return server_->arrived.wait_for(lock, timeout, [&] { return server_->openConnections <= n; });
}

std::size_t GatewayStub::OpenConnectionCount() const {
  std::lock_guard lock(server_->mutex);
  return server_->openConnections;
}

}  // namespace tidewell::testing
