// One kept connection to a Redis server, driven by the io_context it belongs to: commands
// are coroutines, the connection is made on first use and made again after it was lost
// (a server restart, a time limit), and every wait is bounded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

struct redisAsyncContext;

namespace tidewell::platform::redis {

// Where the server is: redis://[user][:password@]host[:port][/db].
struct Endpoint {
  std::string host;
  unsigned short port = 6379;
  int database = 0;
  std::string password;
};

// Reads the URL; rediss:// is refused (this client has no TLS).
std::expected<Endpoint, Error> ParseUrl(std::string_view url);

// A reply, reduced to what callers read: an error reply is a failed Command.
struct Reply {
  enum class Kind { Nil, Text, Integer, Array } kind = Kind::Nil;
  std::string text;  // bulk and status replies
  long long integer = 0;
};

class Connection {
 public:
  Connection(boost::asio::io_context& io, Endpoint endpoint, std::chrono::milliseconds timeLimit);
  // Frees the hiredis context; call on the io_context's thread (or once it has stopped).
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and waits for its reply, at most the time limit (connecting first
  // when there is no connection). Run on the io_context's thread only.
  boost::asio::awaitable<std::expected<Reply, Error>> Command(std::vector<std::string> args);

 private:
  struct Pending;
  boost::asio::awaitable<Status> connect();
  boost::asio::awaitable<std::expected<Reply, Error>> send(const std::vector<std::string>& args);
  void drop();
  static void onConnect(const redisAsyncContext* context, int status);
  static void onDisconnect(const redisAsyncContext* context, int status);

  boost::asio::io_context& io_;
  Endpoint endpoint_;
  std::chrono::milliseconds timeLimit_;
  redisAsyncContext* context_ = nullptr;
};

}  // namespace tidewell::platform::redis
