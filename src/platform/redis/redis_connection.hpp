// One kept connection to a Redis server, plain or TLS, driven by the io_context it belongs
// to: commands are coroutines, pipelined on the connection; the connection is made on first
// use and made again after it was lost (a server restart, a time limit), and every wait is
// bounded. hiredis writes the commands and reads the replies; the bytes go over an Asio
// socket (or an OpenSSL stream on it), so TLS needs nothing of hiredis.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace tidewell::platform::redis {

// Where the server is: redis://[user][:password@]host[:port][/db], or rediss:// for TLS.
struct Endpoint {
  std::string host;
  unsigned short port = 6379;
  int database = 0;
  std::string password;
  bool tls = false;
};

std::expected<Endpoint, Error> ParseUrl(std::string_view url);

// The trust of TLS connections to Redis: TLS 1.2 or later, the server's certificate verified
// against `caFile` (PEM), or the system's roots when it is empty. Fails when the file cannot
// be read.
std::expected<std::shared_ptr<boost::asio::ssl::context>, Error> MakeTlsContext(
    const std::string& caFile);

// A reply, reduced to what callers read: an error reply is a failed Command.
struct Reply {
  enum class Kind { Nil, Text, Integer, Array } kind = Kind::Nil;
  std::string text;  // bulk and status replies
  long long integer = 0;
};

class Connection {
 public:
  // `tls`: the trust of an endpoint with TLS (required then, unused otherwise).
  Connection(boost::asio::io_context& io, Endpoint endpoint, std::chrono::milliseconds timeLimit,
             std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  // Closes the connection; call on the io_context's thread (or once it has stopped).
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and waits for its reply, at most the time limit (connecting first,
  // within the time limit too, when there is no connection). Run on the io_context's
  // thread only.
  boost::asio::awaitable<std::expected<Reply, Error>> Command(std::vector<std::string> args);

 private:
  struct Pending;
  struct Link;
  boost::asio::awaitable<Status> connect();
  boost::asio::awaitable<std::expected<Reply, Error>> send(const std::vector<std::string>& args);
  void drop();

  boost::asio::io_context& io_;
  Endpoint endpoint_;
  std::chrono::milliseconds timeLimit_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<Link> link_;  // the connection in use; null or closed: none
};

}  // namespace tidewell::platform::redis
