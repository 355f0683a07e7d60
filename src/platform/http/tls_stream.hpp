// A server-side TLS stream over a TCP socket that holds no buffer while it waits: OpenSSL
// works on memory BIOs, ciphertext is read only once the socket is readable (through a
// buffer of the calling thread, handed to OpenSSL at once), and OpenSSL's own record
// buffers are released between records. An idle connection keeps its SSL state only,
// where a stream with fixed buffers keeps some 70 kB.
//
// Not thread-safe: one executor that serialises it (a strand, or one pool thread's
// context) runs every operation; one read and one write may be in flight together.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <exception>
#include <tuple>
#include <utility>

namespace tidewell::platform::http {

class TlsStream {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using next_layer_type = Socket;
  using lowest_layer_type = Socket::lowest_layer_type;
  using executor_type = Socket::executor_type;
  using error_code = boost::system::error_code;

  TlsStream(Socket socket, boost::asio::ssl::context& context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  SSL* native_handle() { return ssl_; }

  // Completion signatures as Asio's SSL stream has them; the server side only.
  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
    return start<void(error_code)>(
        [this]() -> boost::asio::awaitable<std::tuple<error_code>> {
          co_return std::tuple(co_await handshake());
        },
        std::forward<Token>(token));
  }
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first = firstOf(buffers);
    return start<void(error_code, std::size_t)>(
        [this, first]() -> boost::asio::awaitable<std::tuple<error_code, std::size_t>> {
          co_return co_await readSome(first);
        },
        std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    boost::asio::const_buffer first = firstOf(buffers);
    return start<void(error_code, std::size_t)>(
        [this, first]() -> boost::asio::awaitable<std::tuple<error_code, std::size_t>> {
          co_return co_await writeSome(first);
        },
        std::forward<Token>(token));
  }
  // Sends close_notify; does not wait for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<void(error_code)>(
        [this]() -> boost::asio::awaitable<std::tuple<error_code>> {
          co_return std::tuple(co_await shutdown());
        },
        std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  static auto firstOf(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (it->size() > 0) return *it;
    return *boost::asio::buffer_sequence_begin(buffers);
  }

  // Runs work as a coroutine on the socket's executor and completes the token with its
  // results.
  template <class Signature, class Work, class Token>
  auto start(Work work, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, Work w) {
          boost::asio::co_spawn(
              get_executor(), w(),
              [h = std::move(handler)](std::exception_ptr e, auto results) mutable {
                if (e) std::rethrow_exception(e);
                std::apply(std::move(h), std::move(results));
              });
        },
        token, std::move(work));
  }

  boost::asio::awaitable<error_code> handshake();
  boost::asio::awaitable<std::tuple<error_code, std::size_t>> readSome(boost::asio::mutable_buffer b);
  boost::asio::awaitable<std::tuple<error_code, std::size_t>> writeSome(boost::asio::const_buffer b);
  boost::asio::awaitable<error_code> shutdown();

  // Waits until the socket is readable and hands what it holds to OpenSSL.
  boost::asio::awaitable<error_code> takeInput();
  // Writes out what OpenSSL has produced.
  boost::asio::awaitable<error_code> flushOutput();
  // Whether OpenSSL can go on without more input from the socket.
  bool inputPending() const;
  error_code sslError(int result, int code);
  void dropEmptyBios();

  Socket socket_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // ciphertext read, for OpenSSL; owned by ssl_
  BIO* out_ = nullptr;  // ciphertext from OpenSSL, to write; owned by ssl_
  bool writing_ = false;  // a flush is on its way
};

}  // namespace tidewell::platform::http
