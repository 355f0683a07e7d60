#include "platform/httpclient/own_transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/httpclient/reply_body.hpp"
#include "platform/httpclient/reply_head.hpp"
#include "platform/httpclient/tls_trust.hpp"
#include "platform/text/ascii.hpp"

namespace tidewell::platform::httpclient {
namespace {

// A plain HTTP/1.1 connection the client speaks itself, kept alive between hops.
struct NativeConnection : IdleEntry {
  NativeConnection(boost::asio::io_context& io, int originIndex, int& openCount)
      : IdleEntry(true), socket(io), open(openCount) {
    origin = originIndex;
    ++open;
  }
  ~NativeConnection() { --open; }
  NativeConnection(const NativeConnection&) = delete;
  NativeConnection& operator=(const NativeConnection&) = delete;

  // The TCP socket, under the TLS layer once there is one.
  boost::asio::ip::tcp::socket& tcp() { return tls ? tls->next_layer() : socket; }

  boost::asio::ip::tcp::socket socket;  // moved into `tls` for an https origin
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls;
  boost::beast::flat_buffer buffer{kMaxReplyBufferBytes};
  int& open;  // the thread's count of open connections to the origin

  void End(IdlePool&) override { delete this; }
};

// A hop running on a connection of our own; lives in its coroutine's frame and is listed
// by its thread, whose timer ends it when its time is up and whose shutdown fails it.
struct NativeHop {
  explicit NativeHop(Job& j) : job(j) {}
  Job& job;  // the coroutine's own parameter: a frame waiting for its reply holds one job
  Clock::time_point due;  // the current phase's limit (connecting, or the whole exchange)
  NativeConnection* conn = nullptr;
  boost::asio::ip::tcp::resolver* resolving = nullptr;
  bool timedOut = false;
  bool ended = false;  // failed by the client's shutdown; nothing more to report
  NativeHop* prev = nullptr;
  NativeHop* next = nullptr;
};

// Addresses of a host name, kept for a minute as libcurl's resolver cache does.
struct ResolvedHost {
  boost::asio::ip::tcp::resolver::results_type addresses;
  Clock::time_point until;
};
constexpr auto kResolvedHostLife = std::chrono::seconds(60);
constexpr std::size_t kMaxResolvedHosts = 64;
using ReplyParser = boost::beast::http::response_parser<boost::beast::http::string_body>;

// Hops on the client's own connections of one pool thread.
class OwnTransport final : public TransportBase {
 public:
  explicit OwnTransport(const TransportParts& parts)
      : TransportBase(parts), nativeTimer(parts.io) {}

  void StartHop(Job job, const std::shared_ptr<const UrlInfo>& url, bool) override {
    boost::asio::co_spawn(io, runNative(owner_.lock(), std::move(job), url), boost::asio::detached);
  }

  void Stop() override {
    stopped = true;
    for (NativeHop* hop = nativeHops; hop; hop = hop->next) {
      hop->ended = true;
      hop->job.done(Fail(FailureText(Failure::stopped)));
      boost::system::error_code ignored;
      if (hop->conn) hop->conn->tcp().close(ignored);
      if (hop->resolving) hop->resolving->cancel();
    }
    nativeTimer.cancel();
  }

 private:
  bool stopped = false;
  NativeHop* nativeHops = nullptr;  // running hops
  boost::asio::steady_timer nativeTimer;
  bool nativeTimerArmed = false;
  Clock::time_point nativeTimerDue;
  std::unordered_map<std::string, ResolvedHost> resolved;

  // The request as libcurl writes it: request line, Host, User-Agent, Accept-Encoding, the
  // caller's headers in order (an empty value as "Name:"), Content-Length when a body goes.
  void writeRequest(const HttpRequest& request, const UrlInfo& info, std::string& out) const {
    const std::string method = platform::text::ToUpper(request.method);
    const bool withBody = method != "GET" && method != "HEAD";
    out.clear();
    out.reserve(192 + info.target.size() + request.body.size());
    out += method;
    out += ' ';
    out += info.target;
    out += " HTTP/1.1\r\nHost: ";
    out += info.hostField;
    out += "\r\nUser-Agent: ";
    out += common.options.userAgent;
    out += "\r\nAccept-Encoding: gzip\r\n";
    for (const auto& [name, value] : request.headers) {
      AppendHeaderLine(out, name, value, ":");
      out += "\r\n";
    }
    if (withBody) {
      out += "Content-Length: ";
      out += std::to_string(request.body.size());
      out += "\r\n\r\n";
      out += request.body;
    } else {
      out += "\r\n";
    }
  }

  void listHop(NativeHop& hop) {
    hop.next = nativeHops;
    if (nativeHops) nativeHops->prev = &hop;
    nativeHops = &hop;
  }

  void unlistHop(NativeHop& hop) {
    (hop.prev ? hop.prev->next : nativeHops) = hop.next;
    if (hop.next) hop.next->prev = hop.prev;
    hop.prev = hop.next = nullptr;
  }

  // Sets the hop's current limit; the thread's one timer is moved only when it is earlier.
  void limitHop(NativeHop& hop, Clock::time_point due) {
    hop.due = due;
    if (!nativeTimerArmed || due < nativeTimerDue) armNativeTimer(due);
  }

  void armNativeTimer(Clock::time_point due) {
    nativeTimerArmed = true;
    nativeTimerDue = due;
    nativeTimer.expires_at(due);
    nativeTimer.async_wait([keep = owner_.lock(), self = this, due](boost::system::error_code ec) {
      if (ec || self->stopped || !self->nativeTimerArmed || self->nativeTimerDue != due) return;
      self->nativeTimerArmed = false;
      self->expireHops();
    });
  }

  // Ends the hops whose time is up: their connection is closed under them, which makes the
  // waiting operation complete; the rest set the timer again.
  void expireHops() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (NativeHop* hop = nativeHops; hop; hop = hop->next) {
      if (hop->timedOut) continue;
      if (hop->due <= now) {
        hop->timedOut = true;
        boost::system::error_code ignored;
        if (hop->conn) hop->conn->tcp().close(ignored);
        if (hop->resolving) hop->resolving->cancel();
      } else if (!next || hop->due < *next) {
        next = hop->due;
      }
    }
    if (next) armNativeTimer(*next);
  }

  // Whether a kept-alive connection can carry a request: not closed by the server, and
  // nothing unasked for waiting on it (such as a timeout reply sent before closing).
  static bool stillOpen(NativeConnection& conn) {
    return !HasUnreadBytes(conn.tcp().native_handle());
  }

  // The newest idle connection of ours to the origin, taken out of the idle list.
  std::unique_ptr<NativeConnection> takeIdleNative(int origin) {
    for (IdleEntry* e = idle.Newest(); e; e = e->idlePrev) {
      if (e->native && e->origin == origin) {
        idle.UnmarkIdle(*e);
        return std::unique_ptr<NativeConnection>(static_cast<NativeConnection*>(e));
      }
    }
    return nullptr;
  }

  // After a complete exchange: kept for the next hop unless the idle pool is full and this
  // thread already keeps one to the same origin (then it closes, as libcurl's do).
  void keepNative(std::unique_ptr<NativeConnection> conn) {
    if (stopped) return;
    if (idle.ShouldClose(conn->origin)) return;
    idle.MarkIdle(*conn.release());
  }

  static std::string millisecondsSince(Clock::time_point start) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }

  // Opens a connection to the URL's host: its addresses (resolved, or kept from a recent
  // resolution), then each in turn until one connects. Returns the error text on failure.
  boost::asio::awaitable<std::string> connectNative(NativeHop& hop, const UrlInfo& info,
                                                    NativeConnection& conn) {
    using boost::asio::ip::tcp;
    boost::system::error_code ec;
    const auto started = Clock::now();
    limitHop(hop, std::min(hop.job.deadline, started + common.options.connectTimeout));
    tcp::resolver::results_type addresses;
    const auto ip = boost::asio::ip::make_address(info.connectHost, ec);
    const auto port = static_cast<unsigned short>(std::stoul(info.port));
    if (!ec) {
      addresses =
          tcp::resolver::results_type::create(tcp::endpoint(ip, port), info.connectHost, info.port);
    } else {
      const std::string key = info.connectHost + ":" + info.port;
      if (auto it = resolved.find(key); it != resolved.end() && it->second.until > started) {
        addresses = it->second.addresses;
      } else {
        tcp::resolver resolver(io);
        hop.resolving = &resolver;
        addresses = co_await resolver.async_resolve(
            info.connectHost, info.port,
            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        hop.resolving = nullptr;
        if (hop.ended) co_return std::string();
        if (hop.timedOut)
          co_return FailureText(Failure::resolveTimedOut, millisecondsSince(started));
        if (ec || addresses.empty()) co_return FailureText(Failure::unresolved, info.connectHost);
        if (resolved.size() >= kMaxResolvedHosts) resolved.clear();
        resolved[key] = ResolvedHost{addresses, started + kResolvedHostLife};
      }
    }
    std::string lastError = "no address";
    for (const auto& entry : addresses) {
      if (hop.timedOut) break;
      conn.socket.close(ec);
      conn.socket.open(entry.endpoint().protocol(), ec);
      if (ec) {
        lastError = ec.message();
        continue;
      }
      hop.conn = &conn;
      co_await conn.socket.async_connect(
          entry.endpoint(), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      hop.conn = nullptr;
      if (hop.ended) co_return std::string();
      if (!ec) break;
      lastError = ec.message();
    }
    if (hop.timedOut) co_return FailureText(Failure::connectTimedOut, millisecondsSince(started));
    if (ec || !conn.socket.is_open()) {
      co_return FailureText(Failure::connectFailed, info.connectHost + " port " + info.port +
                                                        " after " + millisecondsSince(started) +
                                                        " ms: " + lastError);
    }
    conn.socket.set_option(tcp::no_delay(true), ec);
    conn.socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
    const int keepSeconds = kTcpKeepAliveSeconds;
    ::setsockopt(conn.socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &keepSeconds,
                 sizeof keepSeconds);
    ::setsockopt(conn.socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &keepSeconds,
                 sizeof keepSeconds);
    if (info.tls) {
      // The handshake belongs to connecting: the connect limit covers it, as with libcurl.
      conn.tls.emplace(std::move(conn.socket), common.tls);
      NameTheServer(*conn.tls, info.connectHost);
      hop.conn = &conn;
      co_await conn.tls->async_handshake(
          boost::asio::ssl::stream_base::client,
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      hop.conn = nullptr;
      if (hop.ended) co_return std::string();
      if (hop.timedOut) co_return FailureText(Failure::connectTimedOut, millisecondsSince(started));
      if (ec) {
        const long verify = SSL_get_verify_result(conn.tls->native_handle());
        if (verify != X509_V_OK) {
          co_return FailureText(Failure::certificate, X509_verify_cert_error_string(verify));
        }
        co_return FailureText(Failure::tlsFailed, ec.message());
      }
    }
    limitHop(hop, hop.job.deadline);
    co_return std::string();
  }

  // One hop on a connection of our own: a kept-alive one when this thread has one to the
  // origin, else a new one. A kept-alive connection that the server closed before answering
  // anything is replaced by a new one and the request sent again, as libcurl does.
  boost::asio::awaitable<void> runNative(std::shared_ptr<void> keep, Job job,
                                         std::shared_ptr<const UrlInfo> entry) {
    const UrlInfo& info = *entry;
    namespace http = boost::beast::http;
    NativeHop hop(job);
    listHop(hop);
    struct Unlist {
      OwnTransport& transport;
      NativeHop& hop;
      ~Unlist() { transport.unlistHop(hop); }
    } unlist{*this, hop};
    limitHop(hop, hop.job.deadline);
    const auto started = Clock::now();
    std::string request;
    writeRequest(hop.job.request, info, request);
    const bool head = platform::text::EqualsIgnoreCase(hop.job.request.method, "HEAD");

    std::unique_ptr<NativeConnection> conn = takeIdleNative(info.origin);
    while (conn && !stillOpen(*conn)) conn = takeIdleNative(info.origin);
    const bool resendable = MayResend(hop.job.request.method);
    for (int attempt = 0;; ++attempt) {
      const bool reused = conn != nullptr;
      if (!conn) {
        conn = std::make_unique<NativeConnection>(io, info.origin, idle.openByOrigin[info.origin]);
        std::string failure = co_await connectNative(hop, info, *conn);
        if (hop.ended) co_return;
        if (!failure.empty()) {
          FailJob(hop.job, failure, Outcome::notDelivered);
          co_return;
        }
      }
      hop.conn = conn.get();
      std::unique_ptr<ReplyParser> parser;
      bool written = false, gotSome = false;
      const boost::system::error_code ec =
          conn->tls
              ? co_await exchange(*conn->tls, *conn, request, head, parser, written, gotSome)
              : co_await exchange(conn->socket, *conn, request, head, parser, written, gotSome);
      hop.conn = nullptr;
      if (hop.ended) co_return;
      // A request not written whole cannot have been taken; one written may have been.
      const Outcome outcome = written ? Outcome::unknown : Outcome::notDelivered;
      if (hop.timedOut) {
        FailJob(hop.job, FailureText(Failure::exchangeTimedOut, millisecondsSince(started)),
                outcome);
        co_return;
      }
      if (ec && reused && !gotSome && attempt == 0 && MaySendAgain(resendable, written)) {
        conn.reset();
        writeRequest(hop.job.request, info, request);  // given back once it was written
        continue;
      }
      if (ec && parser && parser->is_header_done() && !parser->is_done() &&
          (ec == http::error::partial_message || ec == http::error::end_of_stream ||
           ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated)) {
        // A reply came, its body did not: the caller judges the reply by what it has.
        conn.reset();
        HttpResponse response = replyOf(parser->get());
        response.bodyError = FailureText(Failure::partialBody);
        response.url = hop.job.request.url;
        hop.job.done(std::move(response));
        co_return;
      }
      if (ec) {
        conn.reset();
        if (ec == http::error::body_limit) {
          FailJob(hop.job, Failure::bodyTooLarge, outcome);
        } else if (!gotSome &&
                   (ec == http::error::end_of_stream || ec == boost::asio::error::eof)) {
          FailJob(hop.job, Failure::emptyReply, outcome);
        } else if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
                   ec == boost::asio::error::eof) {
          FailJob(hop.job, Failure::partialBody, outcome);
        } else if (ec.category() ==
                       boost::beast::http::make_error_code(http::error::bad_version).category() ||
                   ec == http::error::header_limit) {
          FailJob(hop.job, FailureText(Failure::invalidReply, ec.message()), outcome);
        } else {
          FailJob(hop.job, FailureText(Failure::receiveFailed, ec.message()), outcome);
        }
        co_return;
      }
      if (parser->get().result_int() < 100) {
        FailJob(hop.job, Failure::unsupportedStatus);
        co_return;
      }
      finishNative(hop, info, std::move(conn), *parser);
      co_return;
    }
  }

  // Writes the request and reads the reply, after any interim ones (100 Continue and the like).
  template <class Stream>
  boost::asio::awaitable<boost::system::error_code> exchange(Stream& stream, NativeConnection& conn,
                                                             std::string& request, bool head,
                                                             std::unique_ptr<ReplyParser>& parser,
                                                             bool& written, bool& gotSome) {
    boost::system::error_code ec;
    co_await boost::asio::async_write(stream, boost::asio::buffer(request),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    written = !ec;
    // Written: its bytes are not held while the reply is awaited (a resend writes them anew).
    std::string().swap(request);
    // A write that completed just as the client stopped: its settings may be gone already.
    if (stopped) co_return boost::asio::error::operation_aborted;
    auto boundChunk = [&conn](std::uint64_t size, auto extensions, boost::system::error_code& ec) {
      const std::string_view have = buffered(conn.buffer);
      if (ChunkLineTooLong(have, extensions)) {
        ec = boost::beast::http::error::bad_chunk;
      } else if (size == 0 && TrailerTooLarge(have.substr(static_cast<std::size_t>(
                                  extensions.data() + extensions.size() - have.data())))) {
        // A chunked body's trailer fields go into the parser's fields as the head's do.
        ec = boost::beast::http::error::header_limit;
      }
    };
    std::size_t interimBytes = 0;  // interim replies count against the head's bound together
    while (!ec) {
      // The parser is made once the head has come: a connection waiting for its reply holds
      // none.
      parser.reset();
      ec = co_await readReplyHead(stream, conn.buffer);
      gotSome = gotSome || conn.buffer.size() > 0;
      if (stopped) co_return boost::asio::error::operation_aborted;
      if (ec) break;
      parser = std::make_unique<ReplyParser>();
      parser->on_chunk_header(boundChunk);
      parser->header_limit(kMaxReplyHeaderBytes);
      // The bound is on the decoded body; a gzip body is at most a little larger than what it
      // holds, so the raw body may exceed the bound by that much before it is decoded.
      parser->body_limit(RawBodyLimit(common.options.maxBodyBytes));
      if (head) parser->skip(true);
      const std::size_t parsed = co_await boost::beast::http::async_read(
          stream, conn.buffer, *parser,
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      gotSome = gotSome || parser->got_some();
      if (stopped) co_return boost::asio::error::operation_aborted;
      // A TLS peer that closes without saying so ends a body read to the end all the same.
      if (ec == boost::asio::ssl::error::stream_truncated && parser->is_done()) ec = {};
      // Only 1xx replies other than 101 are interim; one below 100 is final (and refused).
      const unsigned status = parser->get().result_int();
      if (ec || status < 100 || status >= 200 || status == 101) break;
      interimBytes += parsed;
      if (interimBytes > kMaxReplyHeaderBytes) ec = boost::beast::http::error::header_limit;
    }
    co_return ec;
  }

  static std::string_view buffered(const boost::beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
  }

  // Reads until the buffer holds a whole reply head (or more than a head may hold, which
  // the parser then refuses) and puts that head in the parser's form.
  template <class Stream>
  static boost::asio::awaitable<boost::system::error_code> readReplyHead(
      Stream& stream, boost::beast::flat_buffer& buffer) {
    boost::system::error_code ec;
    for (;;) {
      const std::string_view have = buffered(buffer);
      if (auto head = ReadReplyHead(have); head.state == ReplyHead::State::lineTooLong) {
        co_return boost::beast::http::error::header_limit;
      } else if (head.state == ReplyHead::State::complete) {
        if (head.strict) {
          *head.strict += have.substr(head.end);
          buffer.consume(buffer.size());
          const auto room = buffer.prepare(head.strict->size());
          std::memcpy(room.data(), head.strict->data(), head.strict->size());
          buffer.commit(head.strict->size());
        }
        co_return ec;
      }
      if (have.size() > kMaxReplyHeaderBytes) co_return ec;
      // Room as Beast's own reads make it (512 bytes at first, what the buffer has after):
      // a reply is small, and thousands of connections may be waiting for theirs.
      const std::size_t n = co_await stream.async_read_some(
          buffer.prepare(boost::beast::read_size(buffer, 16 * 1024)),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      buffer.commit(n);
      if (ec) co_return ec;
    }
  }

  // A reply came: its headers and decoded body become the hop's result (or the next hop).
  void finishNative(NativeHop& hop, const UrlInfo& info, std::unique_ptr<NativeConnection> conn,
                    ReplyParser& parser) {
    auto& msg = parser.get();
    HttpResponse response = replyOf(msg);
    std::string location;
    bool setsCookies = false;
    for (const auto& [name, value] : response.headers) {
      if (platform::text::EqualsIgnoreCase(name, "Set-Cookie")) {
        setsCookies = true;
      } else if (platform::text::EqualsIgnoreCase(name, "Location") && location.empty()) {
        location = value;
      }
    }
    if (setsCookies) {
      common.cookiesSeen.store(true, std::memory_order_relaxed);
      common.admitCookies(response.headers, info.connectHost, info.cookiePath, info.tls, true);
    }
    // Bytes the server sent beyond the reply answer no request of ours: a connection holding
    // them would hand them to the next hop as its reply, so it is closed (as libcurl does).
    const bool keep = msg.keep_alive() && !parser.need_eof() && conn->buffer.size() == 0;
    if (keep) keepNative(std::move(conn));
    conn.reset();
    if (!DecodeForJob(hop.job, response, common.options.maxBodyBytes)) return;
    if (!location.empty()) location = AbsoluteLocation(hop.job.request.url, location);
    Job job = std::move(hop.job);
    hop.ended = true;  // the job has moved on; the shutdown must not touch it
    end.Answered(std::move(job), std::move(response), location);
    end.Settle();  // a next hop that went to libcurl may have ended at once
  }

  // Status, headers (names as received) and body of a parsed reply.
  static HttpResponse replyOf(boost::beast::http::response<boost::beast::http::string_body>& msg) {
    HttpResponse response;
    response.status = msg.result_int();
    response.headers.reserve(8);
    for (const auto& field : msg) {
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    response.body = std::move(msg.body());
    return response;
  }
};

}  // namespace

bool OwnConnectionsWrite(const Headers& headers) {
  static constexpr std::string_view kLibcurlOwned[] = {
      "Host",       "User-Agent",      "Accept-Encoding", "Content-Length", "Transfer-Encoding",
      "Connection", "Cookie",          "Expect",          "Accept",         "Te",
      "Upgrade",    "Proxy-Connection"};
  for (const auto& [name, value] : headers) {
    for (std::string_view owned : kLibcurlOwned) {
      if (platform::text::EqualsIgnoreCase(name, owned)) return false;
    }
  }
  return true;
}

std::unique_ptr<Transport> MakeOwnTransport(const TransportParts& parts) {
  return std::make_unique<OwnTransport>(parts);
}

}  // namespace tidewell::platform::httpclient
