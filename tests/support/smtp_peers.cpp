/*
 * Provides two SMTP servers for tests: a Python one run as a child process, and one inside this
 * process that answers from a script. The child reports its port on standard output, stops when
 * its standard input closes, and leaves received mail as JSON lines in a temporary directory that
 * is deleted with it. The scripted server runs on one thread: an accept coroutine picks a script
 * for each connection and starts another that sends one reply per client line or data block. The
 * test reads the recorded lines and connection counts under a mutex.
 */
#include "support/smtp_peers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/test_certs.hpp"

extern char** environ;

namespace tidewell::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Each character adds 6 bits and each full 8 give a byte. "TWE=" has the values 19, 22 and 4: 12
// bits give 'M' and leave 4, then 10 bits give 'a' and leave 2, which are dropped. Older bits stay
// in value above the mask and do no harm.
std::string base64Decode(std::string_view in) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) continue;  // padding
    value = (value << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return out;
}

// A file that cannot be opened reads as empty, so Messages() gives an empty list before any mail
// file exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// ---- AiosmtpdServer ----

AiosmtpdServer::AiosmtpdServer(Options options) : options_(std::move(options)) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tw-aiosmtpd-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;

  std::vector<std::string> args = {
      "/usr/bin/python3", std::string(TIDEWELL_SOURCE_DIR) + "/tests/support/aiosmtpd_server.py",
      "--host",           options_.host,
      "--record",         dir_ + "/mail.jsonl"};
  if (options_.starttls) {
    args.insert(args.end(), {"--cert", Certs().serverPem, "--key", Certs().serverKey});
  }
  if (!options_.user.empty()) {
    args.insert(args.end(), {"--user", options_.user, "--password", options_.password});
  }
  // The pointers lead into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec keeps the original descriptors out of the child, while the copies made as 0 and
  // 1 stay open there. If the child inherited the write end of its own input, it would never see
  // that input close.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::string errPath = dir_ + "/stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // This end stays open for as long as the server is to run. The child's ends are closed here, so
  // the read below sees the end of the stream if the child dies early.
  stdinFd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    // A failed spawn leaves no valid process ID, and -1 keeps stop() from signalling one. The
    // destructor does not run when the constructor throws, so stop() must be called here to close
    // the pipe and delete the directory.
    pid_ = -1;
    stop();
    throw std::runtime_error("cannot start /usr/bin/python3");
  }

  // Wait for "READY <port>\n", at most 20 s (a loaded CI machine starts Python slowly).
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The line may come in pieces. The deadline covers all the reads together, so slow pieces do not
  // extend it.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // For "READY 40123\n", substr(6) leaves "40123\n" and stoi stops at the line feed.
  if (line.starts_with("READY ")) port_ = static_cast<unsigned short>(std::stoi(line.substr(6)));
  if (port_ == 0) {
    // Read first, because stop() deletes the directory that holds the file.
    std::string err = readFile(errPath);
    stop();
    throw std::runtime_error("aiosmtpd did not start: " + err);
  }
}

AiosmtpdServer::~AiosmtpdServer() { stop(); }

// Serves both the destructor and the constructor's failure paths. Each resource is marked as gone
// once released, so a second call does nothing.
void AiosmtpdServer::stop() {
  if (stdinFd_ >= 0) ::close(stdinFd_);  // the server stops when its input closes
  stdinFd_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    // Polls without blocking, 500 times 10 ms. The child must be reaped in either case, or it
    // would remain as a zombie.
    for (int i = 0; i < 500 && !reaped; ++i) {  // up to 5 s
      reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code form reports a failed deletion without throwing, which would end the process
    // when called from the destructor.
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::string AiosmtpdServer::Address() const {
  std::string port = std::to_string(port_);
  // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart from
  // the port's: "::1" and 2525 give "[::1]:2525".
  return Host().find(':') == std::string::npos ? Host() + ":" + port : "[" + Host() + "]:" + port;
}

std::vector<ReceivedMail> AiosmtpdServer::Messages() const {
  std::vector<ReceivedMail> mails;
  // The file is read from its start at every call, so the result holds all mail so far, not just
  // what is new.
  std::istringstream lines(readFile(dir_ + "/mail.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const auto obj = boost::json::parse(line).as_object();
    ReceivedMail m;
    m.mailFrom = obj.at("mail_from").as_string().c_str();
    for (const auto& o : obj.at("mail_options").as_array())
      m.mailOptions.push_back(o.as_string().c_str());
    for (const auto& r : obj.at("rcpt_tos").as_array()) m.rcptTo.push_back(r.as_string().c_str());
    m.data = base64Decode(obj.at("data").as_string());
    m.tls = obj.at("tls").as_bool();
    // A login that is not a JSON string leaves the field at its default.
    if (obj.at("login").is_string()) m.login = std::string(obj.at("login").as_string());
    mails.push_back(std::move(m));
  }
  return mails;
}

// ---- ScriptedSmtpServer ----

// The connection coroutines live in `io` and are destroyed with it; they point to the
// rest of the state, which the destructor keeps until the thread has stopped.
struct ScriptedSmtpServer::State {
  asio::io_context io;
  std::vector<std::vector<std::string>> scripts;  // by connection; the last one repeats
  std::string host;
  unsigned short port = 0;
  ssl::context tls{ssl::context::tls_server};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> lines;
  int connections = 0;
  int open = 0;
  std::chrono::milliseconds replyDelay{0};

  void record(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  // Wakes WaitForClose, which looks again whether open has come down to 0.
  void finished() {
    std::lock_guard lock(mutex);
    --open;
    changed.notify_all();
  }
};

namespace {

// Bounds the read buffer: when it fills up without a CR LF the read fails, and the connection ends
// as on any read error.
constexpr std::size_t kMaxClientLine = 64 * 1024;
constexpr std::size_t kMaxDataBlock = 4 * 1024 * 1024;

// A script entry may hold several lines and still counts as one reply: "250-localhost\n250 AUTH
// PLAIN" goes out as two lines, each ended by CR LF. A CR already there is not doubled.
std::string wireReply(const std::string& reply) {
  std::string out;
  std::istringstream in(reply);
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with('\r')) line.pop_back();
    out += line + "\r\n";
  }
  return out;
}

// Reads up to and including the next CR LF; empty on end of stream or error.
template <class Stream>
asio::awaitable<std::string> readLine(Stream& s, std::string& buffer) {
  error_code ec;
  // The read may take in more than one line. n counts up to and including the CR LF, and the rest
  // stays in buffer, so a connection must pass the same buffer every time.
  std::size_t n =
      co_await asio::async_read_until(s, asio::dynamic_buffer(buffer, kMaxClientLine), "\r\n",
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::string();
  std::string line = buffer.substr(0, n);
  buffer.erase(0, n);
  co_return line;
}

// The replies are held by reference for the whole connection, so the scripts in the state must not
// change once the server runs.
asio::awaitable<void> serve(ScriptedSmtpServer::State* st, tcp::socket socket,
                            const std::vector<std::string>& replies) {
  // Wraps the same socket and lies idle until a STARTTLS handshake succeeds; send and read then
  // switch to it through secure.
  ssl::stream<tcp::socket&> tls(socket, st->tls);
  bool secure = false;
  std::string buffer;
  auto send = [&](const std::string& reply) -> asio::awaitable<bool> {
    error_code ec;
    std::string wire = wireReply(reply);
    if (secure) {
      co_await asio::async_write(tls, asio::buffer(wire),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(socket, asio::buffer(wire),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return !ec;
  };
  auto read = [&]() -> asio::awaitable<std::string> {
    if (secure) co_return co_await readLine(tls, buffer);
    co_return co_await readLine(socket, buffer);
  };

  std::size_t next = 0;
  bool silent = false;
  // The first reply is the greeting, sent before the client says anything. With {"220 ready", "250
  // ok", "221 bye"} the client's first line gets 250 and its second 221. An empty script sends no
  // greeting.
  if (!replies.empty()) {
    if (replies[0] == ScriptedSmtpServer::kSilent) {
      silent = true;
    } else if (!co_await send(replies[0])) {
      st->finished();
      co_return;
    }
    next = 1;
  }
  bool inData = false;
  for (;;) {
    // One client line, or after an accepted DATA the whole data block.
    std::string input;
    if (inData) {
      for (;;) {
        std::string part = co_await read();
        // An empty part means the stream ended or failed, as a blank line of the mail still
        // arrives as CR LF.
        if (part.empty() || input.size() > kMaxDataBlock) break;
        input += part;
        if (part == ".\r\n") break;
      }
      // A block cut short by the end of the stream or by the size limit lacks the closing dot
      // line, so the connection ends without recording it.
      if (!input.ends_with("\r\n.\r\n") && input != ".\r\n") break;
      inData = false;
    } else {
      input = co_await read();
      if (input.empty()) break;
      // A line that was read always ends in CR LF, so two characters can go. A data block keeps
      // its line ends and closing dot.
      input.resize(input.size() - 2);
    }
    std::string command = input;
    // Recorded before the reply goes out, so a client that has its reply can count on finding the
    // line in Lines().
    st->record(std::move(input));
    // Once silent or out of replies, the connection still reads and records until the client
    // closes it.
    if (silent || next >= replies.size()) continue;
    const std::string& reply = replies[next++];
    if (reply == ScriptedSmtpServer::kSilent) {
      silent = true;
      continue;
    }
    if (reply == ScriptedSmtpServer::kClose) break;
    if (st->replyDelay.count() > 0) {
      asio::steady_timer wait(socket.get_executor(), st->replyDelay);
      error_code ignored;
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (!co_await send(reply)) break;
    // The script decides whether TLS starts: a reply other than 220 leaves the connection plain.
    if (command == "STARTTLS" && reply.starts_with("220") && !secure) {
      // Anything still buffered came unencrypted and must not be taken for a command of the TLS
      // session.
      buffer.clear();
      error_code ec;
      co_await tls.async_handshake(ssl::stream_base::server,
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        st->record("<tls handshake failed: " + ec.message() + ">");
        break;
      }
      secure = true;
    } else if (command == "DATA" && reply.starts_with("354")) {
      // Only a 354 reply switches to reading a block; after a scripted refusal the next input is
      // again a single line.
      inData = true;
    }
  }
  error_code ignored;
  // Closed before it is reported, so WaitForClose does not return while this socket is still open.
  socket.close(ignored);
  st->finished();
}

asio::awaitable<void> acceptLoop(ScriptedSmtpServer::State* st, tcp::acceptor acceptor) {
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::size_t index = 0;
    {
      std::lock_guard lock(st->mutex);
      index = static_cast<std::size_t>(st->connections);
      ++st->connections;
      ++st->open;
    }
    // With two scripts, connections 0, 1 and 2 get scripts 0, 1 and 1.
    const auto& replies = st->scripts[std::min(index, st->scripts.size() - 1)];
    asio::co_spawn(st->io, serve(st, std::move(socket), replies), asio::detached);
  }
}

}  // namespace

ScriptedSmtpServer::ScriptedSmtpServer(std::vector<std::string> replies, std::string host)
    : ScriptedSmtpServer(std::vector<std::vector<std::string>>{std::move(replies)},
                         std::move(host)) {}

ScriptedSmtpServer::ScriptedSmtpServer(std::vector<std::vector<std::string>> scripts,
                                       std::string host)
    : state_(std::make_unique<State>()) {
  // One empty script stands in for none, as size() - 1 in the accept loop would wrap around on an
  // empty list.
  if (scripts.empty()) scripts.emplace_back();
  state_->scripts = std::move(scripts);
  state_->host = std::move(host);
  // Loaded for every server, since any script may accept STARTTLS.
  state_->tls.use_certificate_chain_file(Certs().serverPem);
  state_->tls.use_private_key_file(Certs().serverKey, ssl::context::pem);
  tcp::acceptor acceptor(state_->io);
  // The host must be a numeric address, as make_address resolves no names; its family decides
  // between IPv4 and IPv6.
  tcp::endpoint endpoint(asio::ip::make_address(state_->host), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen();
  state_->port = acceptor.local_endpoint().port();
  // Only queued here: the loop starts once the thread runs the context, and its pending accept
  // then keeps run() from returning.
  asio::co_spawn(state_->io, acceptLoop(state_.get(), std::move(acceptor)), asio::detached);
  state_->thread = std::thread([st = state_.get()] { st->io.run(); });
}

ScriptedSmtpServer::~ScriptedSmtpServer() {
  // Makes run() return even with connections open. The join must follow before the state goes, as
  // the coroutines use it from that thread.
  state_->io.stop();
  state_->thread.join();
}

const std::string& ScriptedSmtpServer::Host() const { return state_->host; }

unsigned short ScriptedSmtpServer::Port() const { return state_->port; }

std::string ScriptedSmtpServer::Address() const {
  const std::string& h = state_->host;
  std::string port = std::to_string(Port());
  return h.find(':') == std::string::npos ? h + ":" + port : "[" + h + "]:" + port;
}

std::vector<std::string> ScriptedSmtpServer::Lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

int ScriptedSmtpServer::Connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

void ScriptedSmtpServer::SetReplyDelay(std::chrono::milliseconds delay) {
  state_->replyDelay = delay;
}

bool ScriptedSmtpServer::WaitForClose(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // True at once when no connection is open, which includes the time before the first one is
  // accepted.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->open == 0; });
}

}  // namespace tidewell::testing
