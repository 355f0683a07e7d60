/*
 * Sends Redis commands over one shared connection from coroutines on a single io_context thread.
 * Command() connects when there is no open link, then send() queues the formatted command with a
 * Pending and sleeps on that Pending's timer. The link writes queued commands in batches, and its
 * reader coroutine hands each reply to the oldest waiting command, as Redis answers in order. This
 * matching by order is why a time-out or an unreadable reply closes the whole link. Closing ends
 * all waiting commands with an error, and a later command connects afresh.
 */
#include "platform/redis/redis_connection.hpp"

#include <hiredis/hiredis.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <deque>
#include <optional>

namespace tidewell::platform::redis {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

std::expected<Endpoint, Error> ParseUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail("not a URL: " + parsed.error().message());
  if (parsed->scheme() != "redis" && parsed->scheme() != "rediss")
    return Fail("the scheme is not redis:// or rediss://");
  Endpoint endpoint;
  endpoint.tls = parsed->scheme() == "rediss";
  endpoint.host = parsed->encoded_host_address().decode();
  if (endpoint.host.size() > 2 && endpoint.host.front() == '[')  // [::1]
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  if (endpoint.host.empty()) return Fail("the URL names no host");
  if (parsed->has_port()) {
    std::string_view text = parsed->port();
    unsigned port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc{} || end != text.data() + text.size() || port == 0 || port > 65535)
      return Fail("the port is not a number from 1 to 65535");
    endpoint.port = static_cast<unsigned short>(port);
  }
  if (parsed->has_password()) endpoint.password = parsed->password();
  std::string_view path = parsed->encoded_path();
  // A host was found above, so a path that is not empty starts with '/'. "/2" gives 2; "/2/" and
  // "/-1" are refused.
  if (!path.empty() && path != "/") {
    path.remove_prefix(1);
    auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), endpoint.database);
    if (ec != std::errc{} || end != path.data() + path.size() || endpoint.database < 0)
      return Fail("the path is not a database number");
  }
  return endpoint;
}

// Sets up certificate chain checking, with OpenSSL's default trust locations when caFile is empty.
// The check that the certificate belongs to the host is set per connection, in connect().
std::expected<std::shared_ptr<ssl::context>, Error> MakeTlsContext(const std::string& caFile) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_verify_mode(ssl::verify_peer, ec);
  if (caFile.empty()) {
    context->set_default_verify_paths(ec);
  } else {
    context->load_verify_file(caFile, ec);
  }
  if (ec)
    return Fail("cannot load the trust for Redis TLS" +
                (caFile.empty() ? std::string() : " from " + caFile) + ": " + ec.message());
  return context;
}

// One command's wait: the reply fills the result and wakes the waiting coroutine by
// cancelling its timer; the timer running out is the time limit.
struct Connection::Pending {
  explicit Pending(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::optional<std::expected<Reply, Error>> result;

  // The result must be set before the cancel, because send() looks at the result, not at how the
  // wait ended, to tell a reply from a time-out.
  void end(std::expected<Reply, Error> outcome) {
    result = std::move(outcome);
    timer.cancel();
  }
};

namespace {

// Copies what is needed out of hiredis's reply, which the caller frees. An error reply fails only
// its own command; the link stays open.
std::expected<Reply, Error> readReply(const redisReply* reply) {
  Reply out;
  switch (reply->type) {
    case REDIS_REPLY_ERROR:
      return Fail("Redis refused: " + std::string(reply->str, reply->len));
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::Text;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::Integer;
      out.integer = reply->integer;
      break;
    // Only the kind is reported; the elements are not copied.
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::Array;
      break;
    // Other types, nil among them, leave the Reply at its default values.
    default:
      break;
  }
  return out;
}

struct ReaderFree {
  void operator()(redisReader* reader) const { redisReaderFree(reader); }
};

}  // namespace

// One connection: its socket (under TLS when the endpoint asks for it), hiredis's reader of
// its replies, and the commands waiting for them, in the order they were sent. Its reader
// coroutine and any write in flight hold it, so it outlives a Connection that lets it go.
// Used on its io_context's thread only.
struct Connection::Link : std::enable_shared_from_this<Link> {
  explicit Link(asio::io_context& io) : socket(io), reader(redisReaderCreate()) {}

  tcp::socket socket;
  // Refers to `socket`, so it must be declared after it and be destroyed before it. Closing
  // `socket` therefore ends both plain and TLS traffic.
  std::optional<ssl::stream<tcp::socket&>> tls;
  std::unique_ptr<redisReader, ReaderFree> reader;
  // Must hold the commands in exactly the order of their bytes in the outgoing stream.
  std::deque<std::shared_ptr<Pending>> waiting;
  std::string outgoing;  // formatted commands not yet handed to the socket
  std::string sending;   // those being written
  bool writing = false;
  bool closed = false;

  // Closes the link; every command still waiting ends with `why`.
  void close(const std::string& why) {
    // Several paths may close the same link; the first reason is the one the commands see.
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    // The list is emptied first. Ending a command only cancels its timer, so the waiting
    // coroutines resume later, not inside this loop.
    for (auto& pending : std::exchange(waiting, {})) pending->end(Fail(why));
  }

  // Queues the command; the commands queued until the next turn of the io_context go out
  // together, in one write.
  void queue(const char* command, std::size_t length, std::shared_ptr<Pending> pending) {
    // The bytes and the Pending are added together, with no suspension between them, which keeps
    // the two orders equal.
    outgoing.append(command, length);
    waiting.push_back(std::move(pending));
    if (writing) return;
    writing = true;
    // Posted instead of called, so that other commands of this turn can join the batch.
    asio::post(socket.get_executor(), [self = shared_from_this()] { self->writeNext(); });
  }

  // Runs until nothing is left to send. Commands queued during a write gather in `outgoing` and
  // form the next one.
  void writeNext() {
    if (closed || outgoing.empty()) {
      writing = false;
      return;
    }
    // `sending` must stay untouched until the write completes, as the socket reads straight from
    // it; `writing` stays true for that long.
    sending.swap(outgoing);  // both keep their capacity
    outgoing.clear();
    auto written = [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec) self->close("Redis connection lost: " + ec.message());
      // After a failed write the link is closed, so this call just clears `writing`.
      self->writeNext();
    };
    if (tls) {
      asio::async_write(*tls, asio::buffer(sending), std::move(written));
    } else {
      asio::async_write(socket, asio::buffer(sending), std::move(written));
    }
  }

  // Takes the shared pointer by value, so the coroutine's frame keeps the link alive while a read
  // is pending.
  static asio::awaitable<void> readReplies(std::shared_ptr<Link> self) {
    char buffer[16 * 1024];
    while (!self->closed) {
      boost::system::error_code ec;
      std::size_t got;
      if (self->tls) {
        got = co_await self->tls->async_read_some(asio::buffer(buffer),
                                                  asio::redirect_error(asio::use_awaitable, ec));
      } else {
        got = co_await self->socket.async_read_some(asio::buffer(buffer),
                                                    asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) {
        self->close("Redis connection lost: " +
                    (ec == asio::error::eof ? std::string("connection closed") : ec.message()));
        co_return;
      }
      // A read may bring part of a reply or several at once. The reader keeps the incomplete part,
      // and the loop below takes out each finished one.
      if (redisReaderFeed(self->reader.get(), buffer, got) != REDIS_OK) {
        self->close("Redis connection lost: unreadable reply");
        co_return;
      }
      for (;;) {
        void* reply = nullptr;
        if (redisReaderGetReply(self->reader.get(), &reply) != REDIS_OK) {
          self->close(std::string("Redis connection lost: unreadable reply: ") +
                      self->reader->errstr);
          co_return;
        }
        // No complete reply is left, so more bytes are needed.
        if (reply == nullptr) break;
        std::unique_ptr<redisReply, void (*)(void*)> held(static_cast<redisReply*>(reply),
                                                          freeReplyObject);
        // Without a waiting command the order can no longer be trusted, so the link is given up.
        if (self->waiting.empty()) {
          self->close("Redis connection lost: a reply no command asked for");
          co_return;
        }
        std::shared_ptr<Pending> first = std::move(self->waiting.front());
        self->waiting.pop_front();
        first->end(readReply(held.get()));
      }
    }
  }
};

Connection::Connection(asio::io_context& io, Endpoint endpoint, std::chrono::milliseconds timeLimit,
                       std::shared_ptr<ssl::context> tls)
    : io_(io), endpoint_(std::move(endpoint)), timeLimit_(timeLimit), tls_(std::move(tls)) {}

Connection::~Connection() { drop(); }

// link_ is cleared before the close. The close makes the pending read fail, which ends the reader
// coroutine and its hold on the link.
void Connection::drop() {
  if (auto link = std::exchange(link_, nullptr)) link->close("Redis connection closed");
}

// Opens a link, publishes it in link_ and then sends AUTH and SELECT through it. Until it is
// published the new link is known only here, so other commands may start connecting at the same
// time.
asio::awaitable<Status> Connection::connect() {
  if (endpoint_.tls && !tls_) co_return Fail("rediss:// without a TLS context");
  tcp::endpoint server;
  boost::system::error_code ec;
  // A literal address needs no lookup, and it also decides how the certificate is checked below.
  auto address = asio::ip::make_address(endpoint_.host, ec);
  const bool byAddress = !ec;
  if (byAddress) {
    server = tcp::endpoint(address, endpoint_.port);
  } else {
    tcp::resolver resolver(io_);
    const std::string service = std::to_string(endpoint_.port);  // named: see Command()
    auto [error, results] = co_await resolver.async_resolve(endpoint_.host, service,
                                                            asio::as_tuple(asio::use_awaitable));
    if (error || results.empty())
      co_return Fail("cannot resolve Redis host " + endpoint_.host + ": " + error.message());
    // Only the first address found is tried.
    server = results.begin()->endpoint();
  }

  auto link = std::make_shared<Link>(io_);
  if (!link->reader) co_return Fail("cannot connect to Redis: out of memory");
  // The connection and the handshake are bounded together: the watchdog closes the socket.
  asio::steady_timer watchdog(io_);
  // Shared with the handler, which may still be queued when this coroutine has ended and its
  // locals are gone.
  auto timedOut = std::make_shared<bool>(false);
  watchdog.expires_after(timeLimit_);
  watchdog.async_wait([link, timedOut](boost::system::error_code waited) {
    // An error here means the timer was cancelled, so the socket is left alone.
    if (waited) return;
    *timedOut = true;
    boost::system::error_code ignored;
    // Makes the connect or handshake in progress complete with an error, which `failed` reports as
    // a time-out.
    link->socket.close(ignored);
  });
  auto failed = [&](const std::string& what, boost::system::error_code error) {
    return Fail("cannot connect to Redis: " + what +
                (*timedOut ? std::string("no answer in time") : error.message()));
  };
  co_await link->socket.async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed("", ec);
  link->socket.set_option(tcp::no_delay(true), ec);
  if (endpoint_.tls) {
    // The stream must exist before the host checks are set, since they belong to this one SSL
    // object.
    link->tls.emplace(link->socket, *tls_);
    SSL* ssl = link->tls->native_handle();
    // The certificate must name the host of the URL: its address, or its name (also sent).
    if (byAddress) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, endpoint_.host.c_str());
      SSL_set1_host(ssl, endpoint_.host.c_str());
    }
    co_await link->tls->async_handshake(ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failed("TLS: ", ec);
  }
  watchdog.cancel();
  if (*timedOut) co_return failed("", asio::error::timed_out);  // it ran out as we finished
  // Connecting suspends, so link_ may have been filled in the meantime. The open link wins and the
  // new one is discarded; the caller then sends on link_.
  if (link_ && !link_->closed) {
    link->close("Redis connection closed");  // another command connected meanwhile
    co_return Status{};
  }
  // send() works on link_, and its replies need the reader, so both must be in place before AUTH
  // goes out.
  link_ = link;
  asio::co_spawn(io_, Link::readReplies(link), asio::detached);
  // Sent ahead of whatever follows on this connection, in order.
  if (!endpoint_.password.empty()) {
    std::vector<std::string> auth{"AUTH", endpoint_.password};
    if (auto authed = co_await send(auth); !authed) {
      // A refused password must not leave an open link behind, or the next command would use it
      // without logging in.
      drop();
      co_return std::unexpected(authed.error());
    }
  }
  if (endpoint_.database != 0) {
    std::vector<std::string> select{"SELECT", std::to_string(endpoint_.database)};
    if (auto selected = co_await send(select); !selected) {
      drop();
      co_return std::unexpected(selected.error());
    }
  }
  co_return Status{};
}

// Sends on the current link without connecting. `args` must live until the command is formatted.
asio::awaitable<std::expected<Reply, Error>> Connection::send(
    const std::vector<std::string>& args) {
  // Holds this link across the wait, as link_ may be reset or replaced before the coroutine
  // resumes.
  std::shared_ptr<Link> link = link_;
  if (!link || link->closed) co_return Fail("Redis connection lost");
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    // Explicit lengths let arguments contain zero bytes and spaces.
    lengths.push_back(arg.size());
  }
  char* command = nullptr;
  const long long length =
      redisFormatCommandArgv(&command, static_cast<int>(argv.size()), argv.data(), lengths.data());
  if (length < 0) co_return Fail("cannot write the Redis command: out of memory");
  auto pending = std::make_shared<Pending>(io_);
  link->queue(command, static_cast<std::size_t>(length), pending);
  // queue() has copied the bytes, so hiredis's buffer can go at once.
  redisFreeCommand(command);
  // Nothing suspends between queue() and the wait below, so a reply cannot cancel the timer before
  // the wait has begun.
  pending->timer.expires_after(timeLimit_);
  co_await pending->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!pending->result) {
    // No answer in time: this connection is given up, the next command makes a new one.
    link->close("Redis did not answer in time");
    // Another command may have connected again by now; a newer link is left in place.
    if (link_ == link) link_.reset();
  }
  // Always filled here: by the reply, by an earlier close, or by the close just above, which ends
  // this command along with the others still waiting.
  co_return std::move(*pending->result);
}

// Returns Redis's reply or the reason there is none. A failed command is not sent again, since
// Redis may already have run it; repeating it is up to the caller.
asio::awaitable<std::expected<Reply, Error>> Connection::Command(std::vector<std::string> args) {
  // Arguments of a co_await are named objects here, never temporaries: GCC 12 destroys some
  // temporaries of a co_await expression twice.
  if (!link_ || link_->closed) {
    if (auto connected = co_await connect(); !connected)
      co_return std::unexpected(connected.error());
  }
  // `args` lives in this coroutine's frame, so the reference send() takes stays valid.
  co_return co_await send(args);
}

}  // namespace tidewell::platform::redis
