// A fast SMS gateway stand-in for benchmarks: HTTP/1.1 keep-alive on 127.0.0.1, every
// request answered 200 with {"a":"SUCCESSFUL"} after an optional delay. Multi-threaded.
//
//   sms_bench_gateway [--delay-ms N] [--threads N]
// Prints "port <n>" on standard output once listening; runs until killed or stdin closes.

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

namespace {

int delayMs = 0;

asio::awaitable<void> session(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  res.version(11);
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = R"({"a":"SUCCESSFUL","type":"success"})";
  res.prepare_payload();
  asio::steady_timer timer(socket.get_executor());
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, kUseTuple);
    if (ec) break;
    if (delayMs > 0) {
      timer.expires_after(std::chrono::milliseconds(delayMs));
      co_await timer.async_wait(kUseTuple);
    }
    res.keep_alive(parser.get().keep_alive());
    auto [wec, wn] = co_await http::async_write(socket, res, kUseTuple);
    if (wec || !parser.get().keep_alive()) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // e.g. out of descriptors for a moment
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--delay-ms") == 0) delayMs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
  }
  asio::io_context io(static_cast<int>(threads));
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(asio::socket_base::max_listen_connections);
  std::printf("port %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  // Several accept loops, so that a burst of new connections is taken in parallel.
  for (unsigned i = 0; i < threads; ++i) asio::co_spawn(io, acceptLoop(acceptor), asio::detached);

  // Ends when the driver closes our standard input (or exits).
  asio::posix::stream_descriptor in(io, ::dup(0));
  char byte;
  in.async_read_some(asio::buffer(&byte, 1), [&](auto, auto) { io.stop(); });

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
