// HTTP/2 sessions against real clients (curl, nghttp, h2load and a raw TLS peer) over
// loopback TLS.
#include "platform/http2/http2_session.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/runtime/io_pool.hpp"
#include "support/test_certs.hpp"

namespace tidewell::platform::http2 {
namespace {

using http::ConnectionState;
using http::Handler;
using http::Request;
using http::Response;
using http::ServerSettings;

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Polls until pred holds or the limit passes.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps the limit right when the system time is changed. The predicate runs at
  // least once, and on the polling thread, so what it reads must be atomic or locked.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct CommandResult {
  // Stays -1 when the command could not be started, and is set to -1 when the shell was ended by a
  // signal.
  int status = -1;
  std::string output;  // standard output and standard error
};

// Runs a client command, bounded by `timeout`.
CommandResult runCommand(const std::string& command, int timeoutSeconds = 60) {
  // `timeout` ends the command at the limit and kills it five seconds later if it is still there;
  // a timed-out command yields a status other than 0. popen catches standard output alone, hence
  // the redirection of standard error. The text goes through a shell, so callers quote their
  // arguments.
  std::string full = "timeout -k 5 " + std::to_string(timeoutSeconds) + " " + command + " 2>&1";
  CommandResult result;
  FILE* pipe = popen(full.c_str(), "r");
  if (!pipe) return result;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  // pclose waits for the command to end and returns a wait status, from which the exit code has to
  // be extracted.
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Makes text in which lost or swapped pieces show: it begins "aho", and each row of 26 letters is
// shifted by one against the row before. Index 26 gives (182 + 1) % 26 = 1, which is 'b' where
// index 0 gave 'a'. The text repeats after 676 bytes.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Tests skip their limits on resident memory when this is set.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Open descriptors and resident memory of this process (the server under test).
int openDescriptors() {
  // The count includes the descriptor the directory iterator itself has open. That cancels out
  // where two counts are subtracted.
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Returns the resident size in bytes; the kernel reports it in kB, hence the factor 1024. stoll
// skips the blanks before the number and stops at the unit after it. The result is -1 when the
// line is not found.
std::int64_t residentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

// Runs the HTTP/2 frame client (h2_client.py) and returns its JSON line.
CommandResult frameClient(unsigned short port, const std::string& args) {
  return runCommand("/usr/bin/python3 " TIDEWELL_SOURCE_DIR
                    "/tests/platform/http2/h2_client.py --port " +
                        std::to_string(port) + " " + args,
                    120);
}

// A whole-number member of the client's JSON line; -1 when absent or null.
long jsonNumber(const std::string& json, const std::string& key) {
  // The pattern wants exactly one blank after the colon and then a digit, so `"goaway": 11` gives
  // 11, while null or a negative number gives -1.
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\": (\\d+)"))) return -1;
  return std::stol(m[1]);
}

// Looks a key up in the query of a request target: "n" in "/barrier?n=100" gives "100". The first
// match wins, and the value is returned without percent-decoding. A key without "=" counts as
// absent.
std::optional<std::string> queryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // The size is compared before indexing, so a pair that is just the key does not read past its
    // end. The "=" test keeps "n" from matching "name=1".
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=')
      return std::string(pair.substr(key.size() + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

// What the test handlers share with the test.
struct Shared {
  // Counters are atomic because handlers change them on the I/O threads while the test thread
  // polls them.
  std::atomic<int> calls{0};
  std::atomic<int> held{0};  // handlers waiting in /hold
  std::atomic<bool> release{false};
  // Handlers that have reached /barrier. It is not lowered when one leaves; otherwise the first to
  // go on could bring the count below n before the others had looked.
  std::atomic<int> barrier{0};
};

// Suspends the coroutine on a timer instead of blocking its thread, so other streams on the same
// thread go on running.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Builds the one handler the tests serve, choosing its behaviour by path. The closure shares
// ownership of the counters, so they outlive a test that ends first. A coroutine lambda reads its
// captures from the closure object, not from its own frame, so the Handler has to live until each
// call has finished.
Handler testHandler(std::shared_ptr<Shared> shared) {
  return [shared](Request& req, Response& res) -> asio::awaitable<void> {
    ++shared->calls;
    std::string_view path = req.EscapedPath();
    if (path == "/info") {
      std::string body =
          "method=" + req.method + "\ntarget=" + req.target + "\nprotocol=" + req.protocol +
          "\ntls=" + (req.tls ? "1" : "0") + "\nremote=" + req.remoteAddress +
          "\ncontent-length=" + (req.contentLength ? std::to_string(*req.contentLength) : "none") +
          "\nbody=" + req.body + "\n";
      // Lists the headers as the handler sees them, which lets a test check from the client side
      // what was passed on.
      for (const auto& [n, v] : req.headers) body += "header " + n + ": " + v + "\n";
      res.SetHeader("X-Reply-Header", "Yes");
      res.SetHeader("Connection", "keep-alive");  // must not reach an HTTP/2 peer
      res.body = body;
    } else if (path == "/echo") {
      res.SetHeader("Content-Type", "application/octet-stream");
      res.body = req.body;
    } else if (path == "/big") {
      res.body = pattern(std::stoul(queryValue(req.target, "n").value_or("0")));
    } else if (path == "/throw") {
      // Leaves through an exception before any part of the response is set.
      throw std::runtime_error("boom in handler");
    } else if (path == "/slow") {
      co_await sleepFor(
          std::chrono::milliseconds(std::stoi(queryValue(req.target, "ms").value_or("0"))));
      res.body = "slow done";
    } else if (path == "/hold") {
      // Holds a descriptor meanwhile, as a delivery holds its connection.
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ++shared->held;
      // Polls for the release for 3,000 rounds of 10 ms, about 30 s, so a test that fails before
      // releasing does not hold the server for good. The held count was raised after the socket
      // was opened, so a test that sees the count can rely on the descriptor being there.
      for (int i = 0; i < 3000 && !shared->release; ++i) co_await sleepFor(10ms);
      --shared->held;
      if (fd >= 0) ::close(fd);
      res.body = "held";
    } else if (path == "/barrier") {
      // Answers 200 only when n handlers are inside at the same time.
      int n = std::stoi(queryValue(req.target, "n").value_or("1"));
      ++shared->barrier;
      // Waits at most 2,000 rounds of 10 ms, about 20 s. If the streams were served one after
      // another, the first would give up here and answer 503.
      for (int i = 0; i < 2000 && shared->barrier < n; ++i) co_await sleepFor(10ms);
      res.status = shared->barrier >= n ? 200 : 503;
    } else {
      res.body = "hello";
    }
  };
}

// Picks the protocol during the TLS handshake: h2 when the client offers it, otherwise a fatal
// alert that ends the handshake.
int selectH2(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
             unsigned inLen, void*) {
  // Protocol lists are length-prefixed, so the 2 is the length of "h2". The array is static
  // because the selected pointer may point into it after this function has returned.
  static const unsigned char h2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLen, h2, sizeof h2, in, inLen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// A TLS listener on 127.0.0.1 that hands each connection to ServeHttp2.
class TestServer {
 public:
  // Everything the handshake needs is set on the TLS context before the acceptor opens, and the
  // accept loop is started last.
  TestServer(Handler handler, ServerSettings settings)
      : handler_(std::move(handler)),
        settings_(settings),
        ssl_(asio::ssl::context::tls_server),
        acceptor_(asio::make_strand(NextIoContext())) {
    const auto& certs = testing::Certs();
    ssl_.use_certificate_chain_file(certs.serverPem);
    ssl_.use_private_key_file(certs.serverKey, asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(ssl_.native_handle(), &selectH2, nullptr);
    // Port 0 lets the system choose a free port, which is read back after binding, so servers of
    // parallel test runs do not collide.
    tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Set before the loop is spawned: the loop runs on another thread and clears the flag when it
    // ends, and a later store here could overwrite that.
    accepting_ = true;
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached);
  }

  // Takes the server down in order: stop accepting, end the open sessions, then wait until none
  // runs. The coroutines use the members through `this`, so the destructor may not return before
  // they are done.
  ~TestServer() {
    // The accept loop uses the acceptor on this executor, so closing it is posted there too
    // instead of being done from the test thread.
    asio::post(acceptor_.get_executor(), [this] {
      error_code ec;
      acceptor_.close(ec);
    });
    // Once the loop has ended, no further session is spawned.
    waitUntil([&] { return !accepting_; });
    // A session installs forceClose on its own thread; read it there.
    std::vector<std::pair<std::shared_ptr<ConnectionState>, asio::any_io_executor>> open;
    {
      std::lock_guard lock(mutex_);
      open = connections_;
    }
    for (auto& [state, executor] : open)
      asio::post(executor, [state] {
        // Empty when no session has installed it, for instance after a failed handshake.
        if (state->forceClose) state->forceClose();
      });
    EXPECT_TRUE(waitUntil([&] { return running_ == 0; })) << "sessions still running";
  }

  unsigned short Port() const { return port_; }
  std::string Url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Counts every connection that has ended, including those whose handshake failed.
  int Finished() const { return finished_; }
  // Returns the states of ended connections too, since entries are not removed; tests use this to
  // check the counters after the fact.
  std::vector<std::shared_ptr<ConnectionState>> States() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ConnectionState>> states;
    for (auto& c : connections_) states.push_back(c.first);
    return states;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      error_code ec;
      // The new socket is bound to the context given here, so its session runs there and not on
      // the acceptor's strand.
      tcp::socket socket = co_await acceptor_.async_accept(
          NextIoContext(), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // Counted before the session is spawned. Otherwise the destructor could see 0 between the
      // accept and the session's first step and destroy members still in use.
      ++running_;
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
    }
    accepting_ = false;
  }

  // Runs one connection from handshake to end on the socket's own executor.
  asio::awaitable<void> serve(tcp::socket socket) {
    error_code ec;
    auto peer = socket.remote_endpoint(ec);
    std::string remote = peer.address().to_string() + ":" + std::to_string(peer.port());
    auto stream = std::make_shared<TlsStream>(std::move(socket), ssl_);
    auto state = std::make_shared<ConnectionState>();
    {
      // Registered before the handshake, so the destructor also finds a connection that is still
      // negotiating.
      std::lock_guard lock(mutex_);
      connections_.emplace_back(state, stream->get_executor());
    }
    // Limits the handshake to 10 s, so a silent client cannot keep this coroutine waiting. The
    // callback shares ownership of the stream; after cancel it is called with an error and leaves
    // the stream open.
    asio::steady_timer guard(stream->get_executor(), 10s);
    guard.async_wait([stream](error_code e) {
      error_code ignored;
      if (!e) stream->lowest_layer().close(ignored);
    });
    co_await stream->async_handshake(asio::ssl::stream_base::server,
                                     asio::redirect_error(asio::use_awaitable, ec));
    guard.cancel();
    if (!ec) co_await ServeHttp2(stream, handler_, settings_, state, remote);
    // Finished is raised first and running lowered last: as soon as running is 0 the destructor
    // may return, so no member may be touched after that.
    ++finished_;
    --running_;
  }

  Handler handler_;
  ServerSettings settings_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> accepting_{false};
  std::atomic<int> running_{0}, finished_{0};
  std::mutex mutex_;
  // Pairs each state with the executor of its session, because `forceClose` has to be read there.
  // Guarded by the mutex.
  std::vector<std::pair<std::shared_ptr<ConnectionState>, asio::any_io_executor>> connections_;
};

// ---- a raw HTTP/2 peer, for what the command-line clients cannot send ----------------

struct Frame {
  int type;
  int flags;
  std::uint32_t stream;
  std::string payload;
  std::uint32_t ErrorCode() const {  // RST_STREAM and GOAWAY
    // A GOAWAY payload starts with the four-byte last stream id, so its error code begins at byte
    // 4; in RST_STREAM it begins at byte 0. A payload too short for the code yields all ones,
    // which matches none of the codes the tests expect.
    std::size_t at = type == 7 ? 4 : 0;
    if (payload.size() < at + 4) return ~0u;
    auto b = [&](std::size_t i) {
      // Going through unsigned char keeps bytes from 0x80 up from being sign-extended and spoiling
      // the bits above them.
      return static_cast<std::uint32_t>(static_cast<unsigned char>(payload[at + i]));
    };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  }
};
constexpr int kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoaway = 7;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Writes the nine-byte frame header (24-bit length, type, flags, 32-bit stream id, high byte
// first) and then the payload. An empty SETTINGS frame becomes 00 00 00 04 00 00 00 00 00. Nothing
// is checked, so tests can build frames that break the protocol.
std::string frame(int type, int flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  auto len = payload.size();
  f += static_cast<char>(len >> 16);
  f += static_cast<char>(len >> 8);
  f += static_cast<char>(len);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>(stream >> 24);
  f += static_cast<char>(stream >> 16);
  f += static_cast<char>(stream >> 8);
  f += static_cast<char>(stream);
  f += payload;
  return f;
}

// A request header block: static-table method and scheme, literal path and authority.
std::string requestHeaders(bool post, std::string_view path) {
  std::string block;
  block += static_cast<char>(post ? 0x83 : 0x82);  // :method POST / GET
  block += static_cast<char>(0x87);                // :scheme https
  block += static_cast<char>(0x04);                // :path, literal
  // A single length byte whose top bit, the Huffman flag, must stay clear. The path therefore has
  // to be shorter than 127 bytes, as 127 would announce further length bytes.
  block += static_cast<char>(path.size());
  block += path;
  block += static_cast<char>(0x01);  // :authority, literal
  block += static_cast<char>(9);
  block += "127.0.0.1";
  return block;
}

// Speaks TLS to the server but leaves the HTTP/2 bytes to the test. It has no thread of its own:
// the constructor, `Send` and `ReadUntil` each run the io_context on the caller's thread for a
// limited time, and between those calls nothing is read. Received bytes collect until whole frames
// can be cut from them, and frames are kept for the life of the client.
class RawClient {
 public:
  explicit RawClient(unsigned short port)
      : ssl_(asio::ssl::context::tls_client), stream_(ioc_, ssl_) {
    ssl_.set_verify_mode(asio::ssl::verify_none);
    static const unsigned char alpn[] = {2, 'h', '2'};
    // Offered before the handshake starts, because the server refuses a client that does not name
    // h2.
    SSL_set_alpn_protos(stream_.native_handle(), alpn, sizeof alpn);
    bool ok = false;
    stream_.next_layer().async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](error_code ec) {
          if (ec) return;
          stream_.async_handshake(asio::ssl::stream_base::client, [&](error_code e) { ok = !e; });
        });
    // Returns as soon as no work is left, so the 10 s pass in full just when the server does not
    // answer.
    ioc_.run_for(10s);
    EXPECT_TRUE(ok) << "TLS handshake with the test server failed";
  }

  void Send(std::string_view bytes) {
    // An io_context that has stopped or run out of work does nothing until it is restarted.
    ioc_.restart();
    // Write errors are ignored because the server may close while bytes are still being sent;
    // tests judge by what `ReadUntil` then finds.
    asio::async_write(stream_, asio::buffer(bytes), [](error_code, std::size_t) {});
    ioc_.run_for(10s);
  }

  // Reads until `done` holds for the frames so far or the server closes the connection.
  void ReadUntil(const std::function<bool(const std::vector<Frame>&)>& done,
                 std::chrono::seconds limit = 10s) {
    // Stored in a member, because a read left over from an earlier call tests the current
    // condition when it completes.
    done_ = done;
    ioc_.restart();
    if (done_(frames_) || closed_) return;
    // A call that ran into its limit leaves its read pending. A second one beside it would share
    // the same buffer.
    if (!reading_) readMore();
    ioc_.run_for(limit);
  }
  bool Closed() const { return closed_; }
  const std::vector<Frame>& Frames() const { return frames_; }
  // Gives the first frame of the type, so with several GOAWAY frames it is the earliest.
  std::optional<Frame> Find(int type) const {
    for (const auto& f : frames_)
      if (f.type == type) return f;
    return std::nullopt;
  }

 private:
  // Keeps one read going at a time, and each completion starts the next until the condition holds
  // or the connection ends.
  void readMore() {
    reading_ = true;
    stream_.async_read_some(asio::buffer(buf_), [this](error_code ec, std::size_t n) {
      reading_ = false;
      if (ec) {
        // Any read error counts as closed, whether the server ended TLS in order or dropped the
        // connection.
        closed_ = true;
        ioc_.stop();
        return;
      }
      received_.append(buf_.data(), n);
      parse();
      if (done_(frames_)) {
        ioc_.stop();
        return;
      }
      readMore();
    });
  }
  // Cuts all complete frames off the front of the received bytes. An incomplete header or payload
  // stays for the next read, since TLS records and frames need not line up.
  void parse() {
    while (received_.size() >= 9) {
      auto u = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(received_[i]));
      };
      std::size_t len = u(0) << 16 | u(1) << 8 | u(2);
      if (received_.size() < 9 + len) return;
      // The mask removes the reserved top bit of the stream id.
      frames_.push_back({static_cast<int>(u(3)), static_cast<int>(u(4)),
                         (u(5) << 24 | u(6) << 16 | u(7) << 8 | u(8)) & 0x7fffffffu,
                         received_.substr(9, len)});
      received_.erase(0, 9 + len);
    }
  }

  asio::io_context ioc_;
  asio::ssl::context ssl_;
  asio::ssl::stream<tcp::socket> stream_;
  std::array<char, 16384> buf_{};
  std::string received_;
  std::vector<Frame> frames_;
  std::function<bool(const std::vector<Frame>&)> done_;
  bool reading_ = false;
  bool closed_ = false;
};

// ---- fixture -------------------------------------------------------------------------

class Http2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test programs running side by side, and the counter separates the
    // tests within one.
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("tw-http2-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(dir_);
    // The sink is called from server threads while the test reads the text, hence the lock here
    // and in `Log`.
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(logMutex_);
      log_ += line;
      log_ += '\n';
    });
  }
  void TearDown() override {
    // The server goes first, as its sessions may still write to the log. The sink captures this
    // fixture and is removed before the fixture goes away.
    server_.reset();
    log::SetSinkForTesting(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // Starts a server on the shared counters and replaces any earlier one. The new server is built
  // before the assignment destroys the old, so a test that needs the old one gone first has to
  // reset it itself.
  TestServer& Start(ServerSettings settings = {}) {
    server_ = std::make_unique<TestServer>(testHandler(shared_), settings);
    return *server_;
  }
  // Trusts the test authority, so curl checks the server's certificate as usual. The silent option
  // hides the progress meter but keeps error messages in the output.
  std::string Curl(std::string_view args) const {
    return "curl --http2 -sS --cacert " + testing::Certs().caPem + " " + std::string(args);
  }
  std::string Log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  // Shared with the handlers and kept across the servers one test starts, so counts carry over
  // from one to the next.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::unique_ptr<TestServer> server_;
  std::filesystem::path dir_;
  std::mutex logMutex_;
  std::string log_;
};

TEST_F(Http2Test, RequestReachesHandlerAsSentAndReplyIsHttp2) {
  auto& server = Start();
  // The method is spelled "Get" to show that its case reaches the handler unchanged.
  auto r = runCommand(
      Curl("-D - -H 'X-Custom: Some Value' -X Get '" + server.Url("/info?a=1&b=%20x") + "'"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("HTTP/2 200"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("x-reply-header: Yes"), std::string::npos) << r.output;
  // The handler sets this header, but HTTP/2 forbids headers that describe the connection, so it
  // has to be dropped.
  EXPECT_EQ(r.output.find("connection:"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("method=Get\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("target=/info?a=1&b=%20x\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("protocol=HTTP/2.0\ntls=1\nremote=127.0.0.1:"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("header x-custom: Some Value\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("header :"), std::string::npos) << "pseudo-headers passed on";

  r = runCommand(Curl("-d 'k=v' '" + server.Url("/info") + "'"));
  EXPECT_NE(r.output.find("method=POST\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("content-length=3\nbody=k=v\n"), std::string::npos) << r.output;
}

// Streams of a connection reuse the state of finished ones: nothing of an earlier request
// or response may show in a later one.
TEST_F(Http2Test, LaterStreamsOfAConnectionStartClean) {
  auto& server = Start();
  // `--next` gives the following request its own options while curl keeps the connection.
  // `connects` then prints 0 for a reused connection and 1 for a new one; the first request does
  // not print it, so "connects=1" must not occur at all.
  const std::string again = " --next --http2 -sS -D - -w 'connects=%{num_connects}\\n' --cacert " +
                            testing::Certs().caPem + " ";
  auto r = runCommand(Curl("-D - -H 'X-Custom: first' -d 'k=v' '" + server.Url("/info?first") +
                           "'" + again + "'" + server.Url("/hello") + "'" + again + "'" +
                           server.Url("/info?third") + "'"));
  ASSERT_EQ(r.status, 0) << r.output;
  // The output holds three replies in a row. The body "hello" marks the second, and searching
  // backwards from it for the status line finds where that reply begins.
  auto second = r.output.find("hello");
  auto third = r.output.find("target=/info?third");
  ASSERT_NE(second, std::string::npos) << r.output;
  ASSERT_NE(third, std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("connects=1"), std::string::npos) << "not one connection: " << r.output;
  // The answer to /hello carries none of the headers /info set before it.
  const std::string hello = r.output.substr(r.output.rfind("HTTP/2", second));
  EXPECT_EQ(hello.substr(0, hello.find("hello")).find("x-reply-header"), std::string::npos)
      << hello;
  const std::string last = r.output.substr(third);
  EXPECT_NE(r.output.find("method=GET\ntarget=/info?third"), std::string::npos) << r.output;
  // The first request had a body of three bytes; a length or body left over from it would show
  // here.
  EXPECT_NE(last.find("content-length=none\nbody=\n"), std::string::npos) << last;
  EXPECT_EQ(last.find("x-custom"), std::string::npos) << last;
}

// Between bursts the connection rests (a pause longer than the second it waits for: its
// frame buffer goes back to the system, all spare streams but one are dropped): every
// burst after a rest is answered in full.
TEST_F(Http2Test, BurstsAfterRestsAreAnsweredInFull) {
  auto& server = Start();
  auto r = frameClient(server.Port(),
                       "--mode bursts --path /echo --rounds 3 --pause 1.5 "
                       "--streams 20 --body 40000 --seconds 20");
  ASSERT_EQ(r.status, 0) << r.output;
  // Three rounds of 20 streams make 60 echoes.
  EXPECT_EQ(jsonNumber(r.output, "echoed"), 60) << r.output;
  // The rests must not have led the server to end the connection.
  EXPECT_NE(r.output.find("\"closed\": false"), std::string::npos) << r.output;
}

TEST_F(Http2Test, LargeBodiesTravelBothWays) {
  auto& server = Start();
  // 1 MiB takes at least 64 frames at the protocol's default frame limit of 16,384 bytes, so
  // bodies are split and joined in both directions.
  const std::string upload = pattern(1 << 20);
  std::ofstream(dir_ / "up.bin", std::ios::binary) << upload;

  auto r = runCommand(Curl("-o " + (dir_ / "echo.bin").string() + " --data-binary @" +
                           (dir_ / "up.bin").string() + " " + server.Url("/echo")));
  ASSERT_EQ(r.status, 0) << r.output;
  // Compared inside EXPECT_TRUE, so that a failure does not print two texts of 1 MiB.
  EXPECT_TRUE(readFile(dir_ / "echo.bin") == upload) << "echoed upload differs";

  r = runCommand(
      Curl("-o " + (dir_ / "down.bin").string() + " '" + server.Url("/big?n=1048576") + "'"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(readFile(dir_ / "down.bin") == pattern(1 << 20)) << "download differs";

  // HEAD: the length of what GET would send, and no body.
  r = runCommand(
      Curl("-I -w 'downloaded=%{size_download}\\n' '" + server.Url("/big?n=1000") + "'"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("content-length: 1000"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("downloaded=0\n"), std::string::npos) << r.output;
}

TEST_F(Http2Test, StreamsOfOneConnectionRunConcurrently) {
  auto& server = Start();
  // 100 handlers must be inside at the same time for any of them to answer 200.
  auto r = runCommand("h2load -n 100 -c 1 -m 100 '" + server.Url("/barrier?n=100") + "'");
  EXPECT_NE(r.output.find("status codes: 100 2xx"), std::string::npos) << r.output;

  r = runCommand("h2load -n 2000 -c 4 -m 100 " + server.Url("/hello"));
  EXPECT_NE(r.output.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos) << r.output;
  // One connection from the first run and four from the second.
  EXPECT_TRUE(waitUntil([&] { return server.Finished() == 5; }));
  // Each request that was counted in must have been counted out again.
  for (auto& s : server.States()) EXPECT_EQ(s->activeRequests, 0);

  r = runCommand("nghttp -v " + server.Url("/hello"));
  EXPECT_NE(r.output.find("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):250"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("SETTINGS_MAX_HEADER_LIST_SIZE(0x06):1004096"), std::string::npos)
      << r.output;
}

TEST_F(Http2Test, ThrowingHandlerResetsOnlyItsStream) {
  auto& server = Start();
  // Both requests go out at once on one connection.
  auto r = runCommand("nghttp -v " + server.Url("/slow?ms=300") + " " + server.Url("/throw"));
  EXPECT_NE(r.output.find("recv RST_STREAM frame"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("error_code=INTERNAL_ERROR(0x02)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("slow done"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("recv GOAWAY"), std::string::npos) << r.output;
  std::string log = Log();
  // The log has to name the client's address along with the exception text.
  EXPECT_NE(log.find("127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("boom in handler"), std::string::npos) << log;
}

TEST_F(Http2Test, OversizedRequestsAreRefused) {
  ServerSettings settings;
  settings.maxHeaderSize = 4096;
  settings.maxBodySize = 10000;
  auto& server = Start(settings);
  std::ofstream(dir_ / "body.bin", std::ios::binary) << pattern(100000);
  std::ofstream(dir_ / "exact.bin", std::ios::binary) << pattern(10000);
  const std::string body = (dir_ / "body.bin").string();
  // The limits are inclusive: 10,000 bytes pass at a limit of 10,000. Reading the upload from
  // standard input sends no content-length, so there the excess can be noticed just while the body
  // arrives, unlike with a declared length.
  struct Case {
    const char* name;
    std::string args;
    const char* status;
  } cases[] = {
      {"header block over the limit", "-H 'X-Big: " + pattern(9000) + "'", "431"},
      {"header block under the limit", "-H 'X-Big: " + pattern(4000) + "'", "200"},
      {"declared body over the limit", "--data-binary @" + body, "413"},
      {"body without a length over the limit", "-T - < " + body, "413"},
      {"body at the limit", "--data-binary @" + (dir_ / "exact.bin").string(), "200"},
  };
  for (const auto& c : cases) {
    // The counter keeps growing over the rows, so each row compares with the value from before its
    // own request.
    int before = shared_->calls;
    auto r = runCommand(
        Curl("-o /dev/null -w 'status=%{http_code}' " + c.args + " " + server.Url("/echo")));
    EXPECT_NE(r.output.find(std::string("status=") + c.status), std::string::npos)
        << c.name << ": " << r.output;
    if (std::string_view(c.status) != "200") {
      EXPECT_EQ(shared_->calls, before) << c.name << ": handler was called";
    }
  }
}

TEST_F(Http2Test, DrainingSendsGoawayAndFinishesTheStreamInFlight) {
  auto& server = Start();
  // Runs on another thread, because the command does not return until this test releases the
  // handler.
  auto client = std::async(std::launch::async,
                           [&] { return runCommand("nghttp -v " + server.Url("/hold")); });
  ASSERT_TRUE(waitUntil([&] { return shared_->held == 1; }));
  auto state = server.States().at(0);
  EXPECT_EQ(state->activeRequests, 1);
  // The flag is set before the wake-up, so the session finds it when it looks.
  state->draining = true;
  state->wake();
  // The GOAWAY exchange does not end the stream that is still running.
  EXPECT_FALSE(waitUntil([&] { return server.Finished() > 0; }, 300ms));
  shared_->release = true;
  ASSERT_EQ(client.wait_for(30s), std::future_status::ready);
  auto r = client.get();
  // First the notice (no stream refused yet), then the final GOAWAY naming the last stream.
  auto notice = r.output.find("recv GOAWAY frame");
  ASSERT_NE(notice, std::string::npos) << r.output;
  // 2147483647 is 2^31 - 1, the highest stream id there is, so this first GOAWAY rules out no
  // stream.
  EXPECT_NE(r.output.find("last_stream_id=2147483647", notice), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("recv GOAWAY frame", notice + 1), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(":status: 200"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("held"), std::string::npos) << r.output;
  EXPECT_TRUE(waitUntil([&] { return server.Finished() == 1; }));
  EXPECT_EQ(state->activeRequests, 0);
}

TEST_F(Http2Test, ForceCloseEndsTheConnectionAtOnce) {
  auto& server = Start();
  auto client =
      std::async(std::launch::async, [&] { return runCommand(Curl(server.Url("/hold"))); });
  ASSERT_TRUE(waitUntil([&] { return shared_->held == 1; }));
  auto state = server.States().at(0);
  state->forceClose();
  EXPECT_TRUE(waitUntil([&] { return server.Finished() == 1; }));
  ASSERT_EQ(client.wait_for(30s), std::future_status::ready);
  auto r = client.get();
  EXPECT_NE(r.status, 0) << r.output;
  // The session ended and gave up its request count without waiting for the handler, which is
  // still in its loop.
  EXPECT_EQ(shared_->held, 1) << "the handler is still held";
  EXPECT_EQ(state->activeRequests, 0);
  // Lets the handler leave its loop, as the destructor of the server does not release it.
  shared_->release = true;
}

TEST_F(Http2Test, ProtocolViolationsCloseOnlyThatConnection) {
  auto& server = Start();
  // A second connection with a request in progress, which has to get through all the violations
  // below unharmed.
  auto bystander =
      std::async(std::launch::async, [&] { return runCommand(Curl(server.Url("/hold"))); });
  ASSERT_TRUE(waitUntil([&] { return shared_->held == 1; }));

  const std::string settings = frame(kSettings, 0, 0, "");
  // The broken header block is the byte 0xff four times: an index whose continuation bytes do not
  // come to an end. Its flags, 0x5, mark the end of both the headers and the stream. The first row
  // sends no HTTP/2 at all, so no GOAWAY is required for it.
  struct Case {
    const char* name;
    std::string bytes;
    bool goaway;  // with an error code
  } cases[] = {
      {"HTTP/1.1 instead of the preface", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"garbage after the preface", std::string(kPreface) + "this is no frame at all", true},
      {"DATA on stream 0", std::string(kPreface) + settings + frame(kData, 0, 0, "xx"), true},
      {"HEADERS with a broken header block",
       std::string(kPreface) + settings + frame(kHeaders, 0x5, 1, "\xff\xff\xff\xff"), true},
  };
  for (const auto& c : cases) {
    RawClient raw(server.Port());
    raw.Send(c.bytes);
    // The condition does not come true, so this reads until the server closes or 10 s have passed;
    // the next line tells which.
    raw.ReadUntil([](const auto&) { return false; });
    EXPECT_TRUE(raw.Closed()) << c.name;
    if (c.goaway) {
      auto g = raw.Find(kGoaway);
      ASSERT_TRUE(g) << c.name;
      EXPECT_NE(g->ErrorCode(), 0u) << c.name;
    }
  }
  // One for each row. The bystander's connection is still open and must not be among them.
  EXPECT_TRUE(waitUntil([&] { return server.Finished() == 4; }));
  shared_->release = true;
  ASSERT_EQ(bystander.wait_for(30s), std::future_status::ready);
  auto r = bystander.get();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "held");
}

TEST_F(Http2Test, IdleConnectionGetsGoawayAndIsClosed) {
  ServerSettings settings;
  settings.idleTimeout = 200ms;
  auto& server = Start(settings);
  RawClient raw(server.Port());
  raw.Send(std::string(kPreface) + frame(kSettings, 0, 0, ""));
  raw.ReadUntil([](const auto&) { return false; });
  EXPECT_TRUE(raw.Closed());
  auto g = raw.Find(kGoaway);
  ASSERT_TRUE(g);
  // Code 0 is NO_ERROR: the client did nothing wrong, in contrast to the violations above.
  EXPECT_EQ(g->ErrorCode(), 0u);
  EXPECT_TRUE(waitUntil([&] { return server.Finished() == 1; }));
}

TEST_F(Http2Test, StalledStreamsAreReset) {
  struct Case {
    const char* name;
    bool read;  // which timeout is under test
    bool post;
    const char* path;
    // 0x4 ends the headers but leaves the stream open, so the server waits for a body. 0x5 also
    // ends the stream, so the request is complete and the handler starts.
    int flags;  // of the HEADERS frame
  } cases[] = {
      {"request body never arrives", true, true, "/echo", 0x4},
      {"handler outlives the write timeout", false, false, "/hold", 0x5},
  };
  for (const auto& c : cases) {
    ServerSettings settings;
    (c.read ? settings.readTimeout : settings.writeTimeout) = 200ms;
    // Far longer than the timeout under test, so the idle rule cannot end the connection first and
    // hide the reset.
    settings.idleTimeout = 60s;
    auto& server = Start(settings);
    RawClient raw(server.Port());
    raw.Send(std::string(kPreface) + frame(kSettings, 0, 0, "") +
             frame(kHeaders, c.flags, 1, requestHeaders(c.post, c.path)));
    auto reset = [](const std::vector<Frame>& fs) {
      for (const auto& f : fs)
        if (f.type == kRstStream) return true;
      return false;
    };
    raw.ReadUntil(reset);
    auto rst = raw.Find(kRstStream);
    ASSERT_TRUE(rst) << c.name;
    EXPECT_EQ(rst->stream, 1u) << c.name;
    EXPECT_EQ(rst->ErrorCode(), 8u) << c.name << " (CANCEL)";
    EXPECT_FALSE(raw.Find(kGoaway)) << c.name << ": only the stream ends";
    EXPECT_FALSE(raw.Find(kHeaders)) << c.name << ": no response expected";
    // The next row uses the same counters, so the order matters: release the handler, wait until
    // it has left, remove the server, and only then arm the hold again.
    shared_->release = true;
    EXPECT_TRUE(waitUntil([&] { return shared_->held == 0; }));
    server_.reset();
    shared_->release = false;
  }
}

TEST_F(Http2Test, StreamsResetWhileTheirHandlersRunStillCount) {
  auto& server = Start();
  // HEADERS, DATA with END_STREAM and RST_STREAM, again and again, on one connection.
  auto r = frameClient(server.Port(), "--mode reset-loop --path /hold --streams 3000");
  ASSERT_EQ(r.status, 0) << r.output;
  // A reset frees the stream for the client, but its handler still counts against the limit of 250
  // until it ends. Otherwise 3,000 quick resets would start 3,000 handlers.
  EXPECT_LE(shared_->calls, 250) << "handlers started beyond the stream limit: " << r.output;
  EXPECT_GT(jsonNumber(r.output, "7"), 0) << "no stream refused (REFUSED_STREAM): " << r.output;
  // 11 is the code of ENHANCE_YOUR_CALM.
  EXPECT_EQ(jsonNumber(r.output, "goaway"), 11) << "no GOAWAY(ENHANCE_YOUR_CALM): " << r.output;
  // Taken while the handlers hold their sockets. The client runs in a process of its own, so its
  // descriptors are not in the count.
  const int fdsHeld = openDescriptors();
  // The connection stays until its handlers end; then their descriptors are gone too.
  EXPECT_EQ(server.Finished(), 0);
  shared_->release = true;
  EXPECT_TRUE(waitUntil([&] { return server.Finished() == 1; }));
  EXPECT_EQ(shared_->held, 0);
  const int fdsAfter = openDescriptors();
  // One socket for each of up to 250 handlers, and two descriptors of leeway.
  EXPECT_LE(fdsHeld - fdsAfter, 250 + 2) << "descriptors held by the handlers of one connection";
  for (auto& s : server.States()) EXPECT_EQ(s->activeRequests, 0);
}

// Header blocks of 16 kB that each decode to 64 MB (one 4 kB table entry referred to
// 16,000 times): the connection ends after a few with GOAWAY(ENHANCE_YOUR_CALM), and the
// server goes on serving others.
TEST_F(Http2Test, HpackBombEndsTheConnection) {
  auto& server = Start();
  auto r = frameClient(server.Port(), "--mode hpack-bomb --streams 40 --seconds 3");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("\"first\": \"200\""), std::string::npos)
      << "the request that fills the table is served: " << r.output;
  // The last stream named in the GOAWAY shows how many bombs were decoded. Client streams have odd
  // ids, so the bound below, 1 + 2 * 4 = 9, allows streams 3, 5, 7 and 9.
  EXPECT_EQ(jsonNumber(r.output, "goaway"), 11) << r.output;
  EXPECT_GE(jsonNumber(r.output, "refused"), 1) << "no bomb answered 431: " << r.output;
  // Stream 1 and at most a few bombs (streams 3, 5, ...) were taken before the GOAWAY.
  EXPECT_LE(jsonNumber(r.output, "goaway_last"), 1 + 2 * 4) << r.output;
  EXPECT_NE(r.output.find("\"closed\": true"), std::string::npos) << r.output;
  EXPECT_EQ(shared_->calls, 1) << "a handler ran for an oversized header block";
  // A new connection is still answered, so the damage stayed with the one that was ended.
  auto other = runCommand(Curl(server.Url("/")));
  EXPECT_EQ(other.output, "hello");
}

// Streams whose headers decode to just under the header limit each, bodies left open:
// the connection's budget holds a few of them, refuses the next ones and ends the
// connection once the client keeps trying.
TEST_F(Http2Test, DecodedHeadersOfOpenStreamsShareOneBudget) {
  auto& server = Start();  // header limit 1,004,096 bytes
  // Client and server are separate processes, so the growth measured from here is that of the
  // server side.
  const std::int64_t rssBefore = residentBytes();
  auto r = frameClient(server.Port(), "--mode header-budget --streams 249 --refs 240 --seconds 2");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::int64_t grown = residentBytes() - rssBefore;
  EXPECT_EQ(jsonNumber(r.output, "max_header_list_size"), 1004096) << r.output;
  EXPECT_NE(r.output.find("\"first\": \"200\""), std::string::npos) << r.output;
  // 969 kB each: four limits hold four streams, the fifth is the first refused.
  EXPECT_GE(jsonNumber(r.output, "refused"), 1) << r.output;
  EXPECT_EQ(jsonNumber(r.output, "goaway"), 11) << r.output;
  // The bound is stream 45: starting from 3, ids rise by two, for four held streams and seventeen
  // more before the connection ends.
  EXPECT_LE(jsonNumber(r.output, "goaway_last"), 3 + 2 * (4 + 17)) << r.output;
  if (!kSanitized) {
    // Holding the headers of all 249 streams would take about 240 MB, five times this bound.
    EXPECT_LT(grown, 48 << 20) << "resident memory grew by " << (grown >> 20) << " MiB";
  }
  // Just the first request was complete; streams whose bodies are still open do not reach the
  // handler.
  EXPECT_EQ(shared_->calls, 1) << r.output;
}

// Once SETTINGS is acknowledged, a stream past the limit is refused alone: the streams
// the connection holds are all answered.
TEST_F(Http2Test, StreamPastTheLimitIsRefusedAndTheOthersAnswered) {
  auto& server = Start();
  auto client = std::async(std::launch::async, [&] {
    return frameClient(server.Port(), "--mode stream-limit --path /hold --streams 251 --seconds 20");
  });
  // Released only once 250 handlers are inside, so the limit is reached while none of the streams
  // has ended.
  EXPECT_TRUE(waitUntil([&] { return shared_->held == 250; }, 20s)) << shared_->held;
  shared_->release = true;
  ASSERT_EQ(client.wait_for(60s), std::future_status::ready);
  auto r = client.get();
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(jsonNumber(r.output, "answered"), 250) << r.output;
  EXPECT_EQ(jsonNumber(r.output, "refused"), 1) << r.output;
  // Client stream ids are 1, 3, 5 and so on, so the 251st stream is 2 * 251 - 1 = 501.
  EXPECT_EQ(jsonNumber(r.output, "last_refused"), 501) << r.output;
  // -1 means that the client reported no GOAWAY.
  EXPECT_EQ(jsonNumber(r.output, "goaway"), -1) << "the connection was ended: " << r.output;
}

TEST_F(Http2Test, HeldBodiesShareOneConnectionBudget) {
  auto& server = Start();  // 16 MiB body cap
  const std::int64_t rssBefore = residentBytes();
  // 250 uploads of 2 MB whose handlers hold on: without a budget 500 MB would be held.
  auto r = frameClient(server.Port(),
                       "--mode held-bodies --path /hold --streams 250 --body 2000000 --seconds 4");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::int64_t grown = residentBytes() - rssBefore;
  if (!kSanitized) {  // shadow memory and quarantines make resident memory meaningless
    EXPECT_LT(grown, 96 << 20) << "resident memory grew by " << (grown >> 20)
                               << " MiB: " << r.output;
  }
  // Guards against passing for the wrong reason: memory would stay low as well if every upload
  // were refused.
  EXPECT_GT(shared_->held, 0) << "no upload got through: " << r.output;
  shared_->release = true;
  // The second part needs the budget back, so the handlers of the first have to be gone.
  EXPECT_TRUE(waitUntil([&] { return shared_->held == 0; }));

  // Uploads that together outgrow the budget all complete on one connection.
  r = frameClient(server.Port(),
                  "--mode uploads --path /echo --streams 24 --body 1000000 --seconds 90");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(jsonNumber(r.output, "echoed"), 24) << r.output;
}

// The process's body budget covers HTTP/2 streams too: uploads that together pass it are
// refused in part (REFUSED_STREAM or 503), and what they held is given back.
TEST_F(Http2Test, UploadsShareTheProcessBodyBudget) {
  ServerSettings settings;
  // Room for two bodies of 1 MB but not for three. The test keeps its own reference to the budget,
  // so it can read the usage after the server has copied the settings.
  settings.bodyBudget = std::make_shared<http::BodyBudget>(2'500'000);
  auto& server = Start(settings);
  auto r = frameClient(server.Port(),
                       "--mode uploads --path /echo --streams 4 --body 1000000 --seconds 5");
  ASSERT_EQ(r.status, 0) << r.output;
  const long echoed = jsonNumber(r.output, "echoed");
  EXPECT_GE(echoed, 1) << r.output;
  // Not all four may succeed in this run, yet at least one must, so the budget neither lets
  // everything in nor blocks it all.
  EXPECT_LT(echoed, 4) << "four bodies of 1 MB held within 2.5 MB: " << r.output;
  EXPECT_GE(jsonNumber(r.output, "7"), 1) << "none refused: " << r.output;
  // Polled because streams may give their share back shortly after the client has its result.
  EXPECT_TRUE(waitUntil([&] { return settings.bodyBudget->Used() == 0; }))
      << settings.bodyBudget->Used();
}

// The way a fuzz harness drives the session: bytes held in memory written into one end
// of a socketpair, the session serving the other end.
TEST(Http2OverAnyStream, BytesFromMemoryAreServed) {
  auto shared = std::make_shared<Shared>();
  // Run by this test on its own thread, and just for the client's end; the served end belongs to
  // the I/O pool, so the two sides advance independently.
  asio::io_context local;
  asio::local::stream_protocol::socket peer(local);
  auto served = std::make_shared<LocalStream>(asio::make_strand(NextIoContext()));
  asio::local::connect_pair(peer, *served);
  // Fulfilled when the session's coroutine ends, whether by returning or by an exception.
  std::promise<void> finished;
  asio::co_spawn(served->get_executor(),
                 ServeHttp2(served, testHandler(shared), {}, nullptr, "memory"),
                 [&](std::exception_ptr) { finished.set_value(); });

  const std::string input = std::string(kPreface) + frame(kSettings, 0, 0, "") +
                            frame(kHeaders, 0x5, 1, requestHeaders(false, "/info"));
  asio::write(peer, asio::buffer(input));
  // Reads until the reply is there (or 10 s have passed), then hangs up.
  const std::string expected = "protocol=HTTP/2.0\ntls=0\nremote=memory";
  std::string output;
  std::array<char, 4096> buf;
  bool open = true, reading = false;
  // 50 rounds of at most 200 ms make the 10 s. A round ends early when its read completes, as no
  // work is left then.
  for (int i = 0; i < 50 && open && output.find(expected) == std::string::npos; ++i) {
    local.restart();
    // A read that did not complete in one round stays pending, and starting another would put two
    // reads on the same buffer.
    if (!reading) {
      reading = true;
      peer.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t n) {
        output.append(buf.data(), n);
        open = !ec;
        reading = false;
      });
    }
    local.run_for(200ms);
  }
  // Closing this end is what lets the session finish; without it the wait below would depend on
  // the session's own timeouts.
  peer.close();
  ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(shared->calls, 1);
  EXPECT_NE(output.find(expected), std::string::npos)
      << "no /info reply among " << output.size() << " bytes";
}

}  // namespace
}  // namespace tidewell::platform::http2
