#include "platform/redis/redis_connection.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <memory>
#include <optional>

#include "platform/redis/asio_adapter.hpp"

namespace tidewell::platform::redis {

namespace asio = boost::asio;

std::expected<Endpoint, Error> ParseUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail("not a URL: " + parsed.error().message());
  if (parsed->scheme() == "rediss")
    return Fail("rediss:// is not supported: this client has no TLS; use redis://");
  if (parsed->scheme() != "redis") return Fail("the scheme is not redis://");
  Endpoint endpoint;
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
  if (!path.empty() && path != "/") {
    path.remove_prefix(1);
    auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), endpoint.database);
    if (ec != std::errc{} || end != path.data() + path.size() || endpoint.database < 0)
      return Fail("the path is not a database number");
  }
  return endpoint;
}

// One command's wait: the reply callback fills the result and wakes the waiting coroutine by
// cancelling its timer; the timer running out is the time limit.
struct Connection::Pending {
  explicit Pending(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::optional<std::expected<Reply, Error>> result;

  static void onReply(redisAsyncContext* context, void* reply, void* data) {
    std::unique_ptr<std::shared_ptr<Pending>> holder(static_cast<std::shared_ptr<Pending>*>(data));
    Pending& pending = **holder;
    pending.result = read(context, static_cast<const redisReply*>(reply));
    pending.timer.cancel();
  }

  static std::expected<Reply, Error> read(const redisAsyncContext* context,
                                          const redisReply* reply) {
    if (reply == nullptr) {
      const char* why =
          context && context->errstr && *context->errstr ? context->errstr : "connection closed";
      return Fail(std::string("Redis connection lost: ") + why);
    }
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
      case REDIS_REPLY_ARRAY:
        out.kind = Reply::Kind::Array;
        break;
      default:
        break;
    }
    return out;
  }
};

Connection::Connection(asio::io_context& io, Endpoint endpoint, std::chrono::milliseconds timeLimit)
    : io_(io), endpoint_(std::move(endpoint)), timeLimit_(timeLimit) {}

Connection::~Connection() { drop(); }

void Connection::drop() {
  if (redisAsyncContext* context = std::exchange(context_, nullptr)) {
    context->data = nullptr;  // its callbacks no longer reach this connection
    redisAsyncFree(context);  // pending replies end as "connection lost"
  }
}

void Connection::onConnect(const redisAsyncContext* context, int status) {
  // A failed connection is freed by hiredis after this callback.
  if (status != REDIS_OK && context->data)
    static_cast<Connection*>(context->data)->context_ = nullptr;
}

void Connection::onDisconnect(const redisAsyncContext* context, int) {
  if (context->data) static_cast<Connection*>(context->data)->context_ = nullptr;
}

asio::awaitable<Status> Connection::connect() {
  // hiredis would resolve a name with a blocking call: names are resolved here first.
  std::string address = endpoint_.host;
  boost::system::error_code ec;
  asio::ip::make_address(address, ec);
  if (ec) {
    asio::ip::tcp::resolver resolver(io_);
    const std::string service = std::to_string(endpoint_.port);  // named: see Command()
    auto [error, results] = co_await resolver.async_resolve(endpoint_.host, service,
                                                            asio::as_tuple(asio::use_awaitable));
    if (error || results.empty())
      co_return Fail("cannot resolve Redis host " + endpoint_.host + ": " + error.message());
    address = results.begin()->endpoint().address().to_string();
    if (context_) co_return Status{};  // another command connected meanwhile
  }
  redisAsyncContext* context = redisAsyncConnect(address.c_str(), endpoint_.port);
  if (context == nullptr) co_return Fail("cannot connect to Redis: out of memory");
  if (context->err) {
    std::string why = context->errstr;
    redisAsyncFree(context);
    co_return Fail("cannot connect to Redis: " + why);
  }
  if (auto attached = AttachToAsio(context, io_); !attached) {
    redisAsyncFree(context);
    co_return attached;
  }
  context->data = this;
  redisAsyncSetConnectCallback(context, &Connection::onConnect);
  redisAsyncSetDisconnectCallback(context, &Connection::onDisconnect);
  context_ = context;
  // Sent ahead of whatever follows on this connection, in order.
  if (!endpoint_.password.empty()) {
    std::vector<std::string> auth{"AUTH", endpoint_.password};
    if (auto authed = co_await send(auth); !authed) {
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

asio::awaitable<std::expected<Reply, Error>> Connection::send(
    const std::vector<std::string>& args) {
  if (!context_) co_return Fail("Redis connection lost");
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  auto pending = std::make_shared<Pending>(io_);
  auto* holder = new std::shared_ptr<Pending>(pending);
  if (redisAsyncCommandArgv(context_, &Pending::onReply, holder, static_cast<int>(argv.size()),
                            argv.data(), lengths.data()) != REDIS_OK) {
    delete holder;
    co_return Fail("Redis connection lost");
  }
  pending->timer.expires_after(timeLimit_);
  co_await pending->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!pending->result) {
    // No answer in time: this connection is given up, the next command makes a new one.
    drop();
    if (!pending->result) co_return Fail("Redis did not answer in time");
  }
  co_return std::move(*pending->result);
}

asio::awaitable<std::expected<Reply, Error>> Connection::Command(std::vector<std::string> args) {
  // Arguments of a co_await are named objects here, never temporaries: GCC 12 destroys some
  // temporaries of a co_await expression twice.
  if (!context_) {
    if (auto connected = co_await connect(); !connected)
      co_return std::unexpected(connected.error());
  }
  co_return co_await send(args);
}

}  // namespace tidewell::platform::redis
