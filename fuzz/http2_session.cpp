// An HTTP/2 connection served from bytes held in memory, through a socket pair: whatever a
// client sends, the session ends once the client has hung up, what it writes back is whole
// frames starting with its SETTINGS, and every request it hands over is well formed.
#include "platform/http2/http2_session.hpp"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <string>

#include "fuzz_check.hpp"
#include "platform/runtime/io_pool.hpp"

namespace asio = boost::asio;
namespace http = tidewell::platform::http;
namespace http2 = tidewell::platform::http2;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> answer(http::Request& request, http::Response& response) {
  FUZZ_CHECK(!request.method.empty());
  FUZZ_CHECK(request.protocol == "HTTP/2.0");
  FUZZ_CHECK(request.body.size() <= http::ServerSettings{}.maxBodySize);
  response.status = 200;
  response.SetHeader("Content-Type", "text/plain");
  response.body = request.method + " " + request.target;
  co_return;
}

// Whole frames, the first of them SETTINGS (type 4) on stream 0.
void checkFrames(std::string_view out) {
  if (out.empty()) return;
  FUZZ_CHECK(out.size() >= 9 && out[3] == 4);
  while (!out.empty()) {
    FUZZ_CHECK(out.size() >= 9);
    const std::size_t length = (std::size_t(std::uint8_t(out[0])) << 16) |
                               (std::size_t(std::uint8_t(out[1])) << 8) | std::uint8_t(out[2]);
    FUZZ_CHECK(out.size() >= 9 + length);
    out.remove_prefix(9 + length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context local;
  asio::local::stream_protocol::socket peer(local);
  auto served =
      std::make_shared<http2::LocalStream>(asio::make_strand(tidewell::platform::NextIoContext()));
  asio::local::connect_pair(peer, *served);
  std::promise<void> ended;
  asio::co_spawn(served->get_executor(),
                 http2::ServeHttp2(served, answer, http::ServerSettings{}, nullptr, "fuzz"),
                 [&](std::exception_ptr) { ended.set_value(); });

  boost::system::error_code ec;
  asio::write(peer, asio::buffer(data, size), ec);
  peer.shutdown(asio::socket_base::shutdown_send, ec);

  // Everything the session writes, until it closes (bounded).
  std::string out;
  std::array<char, 16384> buffer;
  bool open = true;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::function<void()> readMore = [&] {
    peer.async_read_some(asio::buffer(buffer), [&](boost::system::error_code e, std::size_t n) {
      out.append(buffer.data(), n);
      if (e) {
        open = false;
        return;
      }
      readMore();
    });
  };
  readMore();
  while (open && std::chrono::steady_clock::now() < deadline) local.run_for(50ms);
  FUZZ_CHECK(!open);  // the session closed its side after the client hung up
  FUZZ_CHECK(ended.get_future().wait_for(10s) == std::future_status::ready);
  checkFrames(out);
  return 0;
}
