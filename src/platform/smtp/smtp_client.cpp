/*
 * Sends one mail message over SMTP as a coroutine and reports the outcome. SendMail refuses
 * addresses with line breaks, then starts a Session on a strand of its own; Run drives dialogue()
 * from connecting through greeting, EHLO, optional STARTTLS, login and envelope to the data, and
 * the first failure ends it. Network steps sit between arm() and disarm(), which share a single
 * timer, so a step must be disarmed before the next is armed. phase_ records how far the message
 * got, and the outcome helpers turn that into what a failure says about delivery.
 */
#include "platform/smtp/smtp_client.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/text/ascii.hpp"

namespace tidewell::platform::smtp {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

// RFC 5321 allows 512 octets per reply line; be generous but bounded.
constexpr std::size_t kMaxLineLength = 4096;
// Together with the line limit this bounds one reply at 256 * 4096 bytes, 1 MiB, however long the
// server keeps sending continuation lines.
constexpr std::size_t kMaxReplyLines = 256;

const char kTimeoutReply[] = "smtp: timeout waiting for server reply";

// The lines "250-mx" and "250 SIZE 100" become code 250 with text "mx\nSIZE 100"; ehlo() relies on
// the LF to split the text again.
struct Reply {
  int code = 0;
  std::string text;  // the lines' texts joined with LF
};

template <class T>
using Result = std::expected<T, Error>;

// Pads the code to three digits, so a reply that began "050", parsed as 50, is shown as the server
// sent it.
std::string replyError(const Reply& r) {
  char code[8];
  std::snprintf(code, sizeof code, "%03d", r.code);
  return std::string(code) + " " + r.text;
}

bool isLocalhost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// Expects the host without brackets, as splitHostPort leaves it. startTls uses the answer to
// choose between checking the certificate for an address and for a name.
bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A port number above 65535: the resolver would take it modulo 65536 and connect to
// another port (88662 reaches 23126), handing the login to whatever listens there.
bool numberOutOfRange(std::string_view port) {
  // Text that is not all digits may be a service name such as "smtp", which is for the resolver to
  // judge.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // Leading zeros do not count towards the size: "00025" becomes "25". For "000" the search finds
  // nothing, and min() cuts the whole text instead of running past its end.
  port.remove_prefix(std::min(port.find_first_not_of('0'), port.size()));
  // Five digits against five digits compare as text in the same order as numbers: "65535" passes,
  // "65536" does not.
  return port.size() > 5 || (port.size() == 5 && port > "65535");
}

// Splits "[::1]:25" into "::1" and "25", and "mail:25" into "mail" and "25". The brackets are
// dropped because the resolver, the certificate check and the login's host comparison all take the
// bare host.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  std::pair<std::string, std::string> hostPort;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    // The size test comes before addr[close + 1], so "[::1]" without a port is refused rather than
    // read past its end.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return Fail("smtp: bad server address \"" + std::string(addr) + "\"");
    hostPort = {std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  } else {
    // The last colon separates the port, so an unbracketed "::1:25" still gives host "::1" and
    // port "25".
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos)
      return Fail("smtp: missing port in address \"" + std::string(addr) + "\"");
    hostPort = {std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
  }
  if (numberOutOfRange(hostPort.second))
    return Fail("smtp: invalid port in address \"" + std::string(addr) + "\"");
  return hostPort;
}

// The setup calls throw boost::system::system_error, for example when caFile cannot be read;
// startTls catches it and turns it into a failed Status.
std::shared_ptr<ssl::context> makeContext(const std::string& caFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (caFile.empty()) {
    ctx->set_default_verify_paths();
  } else {
    ctx->load_verify_file(caFile);
  }
  // This checks only the certificate's chain. The name or address it must be issued for differs
  // per connection and is set in startTls.
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// One context for every connection that trusts the system's roots.
std::shared_ptr<ssl::context> systemContext() {
  // If makeContext throws, call_once leaves the flag unset, so the next connection tries again
  // instead of getting a null context.
  static std::once_flag once;
  static std::shared_ptr<ssl::context> ctx;
  std::call_once(once, [] { ctx = makeContext(""); });
  return ctx;
}

// One connection and its dialogue. Everything runs on one strand, so the watchdog that
// closes the socket on a time-out never races the I/O it interrupts.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Resolver, socket and timer all take the strand as their executor, so their handlers run on it.
  // The session must be owned by a shared_ptr before Run starts, since arm() calls
  // shared_from_this().
  Session(asio::strand<asio::any_io_executor> strand, Options options)
      : options_(std::move(options)), resolver_(strand), socket_(strand), timer_(strand) {}

  // Takes its arguments by value: they live in this coroutine's frame while dialogue() holds
  // references to them across its waits. Exceptions become a failed Status here, so the cleanup
  // below is reached either way.
  asio::awaitable<Status> Run(std::string addr, std::optional<PlainAuth> auth, std::string from,
                              std::vector<std::string> to, std::string msg) {
    Status status;
    // A total time-out of zero or less leaves deadline_ empty, and only the limits of the single
    // steps apply.
    if (options_.totalTimeout.count() > 0) deadline_ = Clock::now() + options_.totalTimeout;
    try {
      status = co_await dialogue(addr, auth, from, to, msg);
    } catch (const std::exception& e) {
      status = Fail(std::string("smtp: ") + e.what());
    }
    // The step that was cut short reported its own time-out; the text is replaced by the limit
    // that really ran out, while the step's outcome is kept because it knows how far the message
    // got.
    if (!status && overallTimedOut_) {
      status = Fail("smtp: timeout, the dialogue took longer than " +
                        std::to_string(options_.totalTimeout.count()) + " ms",
                    status.error().outcome);
    }
    // Errors are expected here: the socket may never have connected, or the watchdog may have
    // closed it already.
    error_code ignored;
    // An exception can leave the watchdog armed. Cancelling it makes its handler finish now and
    // release its reference to the session.
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    co_return status;
  }

 private:
  using Extensions = std::map<std::string, std::string>;

  asio::awaitable<Status> dialogue(const std::string& addr, const std::optional<PlainAuth>& auth,
                                   const std::string& from, const std::vector<std::string>& to,
                                   const std::string& msg) {
    auto hostPort = splitHostPort(addr);
    if (!hostPort) co_return std::unexpected(hostPort.error());
    // The bare host decides three things later: what the certificate must match, whether the
    // server counts as local, and whether the login is meant for it.
    serverName_ = hostPort->first;
    if (auto st = co_await connect(hostPort->first, hostPort->second); !st) co_return st;

    auto greeting = co_await readReply();
    if (!greeting) co_return std::unexpected(greeting.error());
    if (greeting->code != 220) co_return refusal(*greeting);

    if (auto st = co_await hello(); !st) co_return st;

    if (ext_ && ext_->contains("STARTTLS")) {
      if (auto st = co_await command("STARTTLS", 220); !st) co_return st;
      if (auto st = co_await startTls(); !st) co_return st;
      // What the server offered in clear no longer counts after the handshake, and some servers
      // offer AUTH only over TLS, so the extensions are asked for again and replaced.
      if (auto st = co_await ehlo(); !st) co_return st;
    }

    // After HELO ext_ is empty and the login is skipped; hello() has let only a local server get
    // this far.
    if (auth && ext_) {
      if (auto st = co_await authenticate(*auth); !st) co_return st;
    }

    // The addresses go into the command lines as they are. SendMail has refused CR and LF in them,
    // without which an address could end its line and start another command.
    std::string mail = "MAIL FROM:<" + from + ">";
    if (ext_ && ext_->contains("8BITMIME")) mail += " BODY=8BITMIME";
    if (auto st = co_await command(mail, 250); !st) co_return st;
    for (const auto& rcpt : to) {
      // Codes 250 to 259 are accepted, which includes 251, "will forward". One refused recipient
      // ends the dialogue before DATA, so none of the others gets the message either.
      if (auto st = co_await command("RCPT TO:<" + rcpt + ">", 250, 259); !st) co_return st;
    }
    if (auto st = co_await command("DATA", 354); !st) co_return st;
    if (auto st = co_await write(EncodeData(msg)); !st) co_return st;
    // Set only once the write has finished: a failure inside it still counts as not delivered, as
    // the closing dot did not go out whole. From here until the reply, a lost connection leaves
    // the outcome unknown.
    phase_ = Phase::dataSent;
    if (auto st = co_await expect(250, 250); !st) co_return st;
    // Must come before QUIT, or a 421 or a lost connection in answer to it would report an
    // accepted message as not delivered.
    phase_ = Phase::accepted;
    co_return co_await command("QUIT", 221);
  }

  // One connectTimeout covers the name lookup and all addresses tried, not each of them. Failures
  // here are notDelivered, since no message can have gone out yet.
  asio::awaitable<Status> connect(const std::string& host, const std::string& port) {
    arm(options_.connectTimeout);
    error_code ec;
    auto endpoints =
        co_await resolver_.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      co_await asio::async_connect(socket_, endpoints,
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
    // Asked before ec is looked at: when the watchdog closes the socket, ec holds only an aborted
    // operation, which would hide the time-out.
    bool timedOut = disarm();
    if (timedOut) {
      co_return Fail("smtp: timeout connecting to " + host + ":" + port, Outcome::notDelivered);
    }
    if (ec) co_return Fail("dial " + host + ":" + port + ": " + ec.message(), Outcome::notDelivered);
    co_return Status{};
  }

  // EHLO, or HELO when EHLO fails; after HELO the server has no extensions, so no STARTTLS:
  // only a local server may then take the mail in clear.
  asio::awaitable<Status> hello() {
    if (auto st = co_await ehlo(); st) co_return st;
    // Any failure of EHLO leads here, not just a refusal. On a broken connection HELO fails as
    // well, and its error is the one returned.
    ext_.reset();
    if (auto st = co_await command("HELO localhost", 250); !st) co_return st;
    if (isLocalhost(serverName_)) co_return Status{};
    co_await quietly("QUIT");
    co_return Fail("unencrypted connection");
  }

  // Turns the reply text "mx\nSIZE 100\nStartTLS" into SIZE with "100" and STARTTLS with an empty
  // value. ext_ is replaced only after a good reply, so a failed call leaves it as it was.
  asio::awaitable<Status> ehlo() {
    auto reply = co_await exchange("EHLO localhost");
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->code != 250) co_return refusal(*reply);
    Extensions ext;
    std::string_view text = reply->text;
    bool first = true;
    // The first test alone would skip an empty text; with `first` the loop still makes its one
    // pass and drops the greeting.
    while (!text.empty() || first) {
      auto nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
      if (first) {  // the server's greeting, not an extension
        first = false;
        continue;
      }
      if (line.empty()) continue;
      auto sp = line.find(' ');
      // Stored in upper case, because servers may write keywords in either case and the lookups
      // use upper case.
      std::string keyword = platform::text::ToUpper(line.substr(0, sp));
      ext[keyword] = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    }
    ext_ = std::move(ext);
    co_return Status{};
  }

  // Once tls_ is set, write() and readLine() go through it instead of the bare socket. The
  // handshake fails unless the certificate is valid for serverName_.
  asio::awaitable<Status> startTls() {
    // Bytes that arrived before the handshake are plaintext nobody may inject.
    buffer_.clear();
    std::shared_ptr<ssl::context> ctx;
    try {
      // A file of its own is read again for each connection; only the system's roots share a
      // context.
      ctx = options_.caFile.empty() ? systemContext() : makeContext(options_.caFile);
    } catch (const boost::system::system_error& e) {
      co_return Fail(std::string("tls: ") + e.code().message());
    }
    tlsContext_ = ctx;
    // The stream refers to socket_ rather than owning it, so the watchdog ends TLS operations too
    // by closing socket_.
    tls_.emplace(socket_, *ctx);
    SSL* ssl = tls_->native_handle();
    if (isIpLiteral(serverName_)) {
      // An address is matched against the certificate's IP entries. No server name is sent, as
      // that TLS extension carries host names only.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName_.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, serverName_.c_str());
      // Makes OpenSSL compare the certificate with the host name during the handshake; the line
      // before only tells the server which certificate to present.
      SSL_set1_host(ssl, serverName_.c_str());
    }
    arm(options_.replyTimeout);
    error_code ec;
    co_await tls_->async_handshake(ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (disarm()) co_return Fail("smtp: timeout in TLS handshake");
    if (ec) {
      std::string text = "tls: " + ec.message();
      // The handshake's error alone just says that verification failed; the verify result adds the
      // reason, such as an expired certificate.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
      co_return Fail(text);
    }
    co_return Status{};
  }

  // Needs ext_ to be set, which dialogue() checks first. The password is sent only over TLS or to
  // a local server, and only to the host the login was made for.
  asio::awaitable<Status> authenticate(const PlainAuth& auth) {
    if (!ext_->contains("AUTH")) co_return Fail("smtp: server doesn't support AUTH");
    if (!tls_ && !isLocalhost(serverName_)) {
      co_await quietly("QUIT");
      co_return Fail("unencrypted connection");
    }
    if (serverName_ != auth.host) {
      co_await quietly("QUIT");
      co_return Fail("wrong host name");
    }
    // PLAIN joins identity, user name and password with NUL bytes: "i", "u" and "p" give five
    // bytes, sent as "aQB1AHA=".
    std::string credentials = auth.identity;
    credentials.push_back('\0');
    credentials += auth.username;
    credentials.push_back('\0');
    credentials += auth.password;
    auto reply = co_await exchange("AUTH PLAIN " + EncodeBase64(credentials));
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->code == 235) co_return Status{};
    // A 334 asks for more data, but PLAIN has said everything in its first message, so it is
    // treated as a failure.
    std::string error = reply->code == 334 ? "unexpected server challenge" : replyError(*reply);
    // A lone "*" cancels an authentication exchange the server may still hold open. The outcome
    // below comes from the first reply, not from the answers to these two lines.
    co_await quietly("*");
    co_await quietly("QUIT");
    co_return Fail(error, replyOutcome(*reply));
  }

  // Sends a line whose reply does not matter.
  asio::awaitable<void> quietly(const std::string& line) { (void)co_await exchange(line); }

  // With `hi` left at 0 just the code `lo` is accepted. The line is given without its line end.
  asio::awaitable<Status> command(const std::string& line, int lo, int hi = 0) {
    if (auto st = co_await write(line + "\r\n"); !st) co_return st;
    co_return co_await expect(lo, hi ? hi : lo);
  }

  asio::awaitable<Status> expect(int lo, int hi) {
    auto reply = co_await readReply();
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->code < lo || reply->code > hi) co_return refusal(*reply);
    co_return Status{};
  }

  // For callers that must see the code or the text themselves; a refusal by the server is a normal
  // result here, not an error.
  asio::awaitable<Result<Reply>> exchange(const std::string& line) {
    if (auto st = co_await write(line + "\r\n"); !st) co_return std::unexpected(st.error());
    co_return co_await readReply();
  }

  // `data` is a reference used across the wait. Callers may pass a temporary, since it lives until
  // their whole co_await expression is done.
  asio::awaitable<Status> write(const std::string& data) {
    arm(options_.replyTimeout);
    error_code ec;
    if (tls_) {
      co_await asio::async_write(*tls_, asio::buffer(data),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(socket_, asio::buffer(data),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (disarm()) co_return Fail("smtp: timeout sending to server", brokenOutcome());
    if (ec) co_return Fail("write: " + ec.message(), brokenOutcome());
    co_return Status{};
  }

  // A '-' after the code announces another line; a space, or nothing, marks the last one. All
  // lines must carry the same code, otherwise the dialogue would be out of step.
  asio::awaitable<Result<Reply>> readReply() {
    Reply reply;
    for (std::size_t i = 0;; ++i) {
      if (i == kMaxReplyLines) co_return Fail("smtp: server reply too long");
      auto line = co_await readLine();
      if (!line) co_return std::unexpected(line.error());
      const std::string& l = *line;
      bool digits = l.size() >= 3 && std::isdigit(static_cast<unsigned char>(l[0])) &&
                    std::isdigit(static_cast<unsigned char>(l[1])) &&
                    std::isdigit(static_cast<unsigned char>(l[2]));
      if (!digits || (l.size() > 3 && l[3] != ' ' && l[3] != '-'))
        co_return Fail("smtp: malformed server reply \"" + l.substr(0, 80) + "\"");
      // Cannot throw: the three characters were checked to be digits above.
      int code = std::stoi(l.substr(0, 3));
      if (i > 0 && code != reply.code)
        co_return Fail("smtp: malformed server reply \"" + l.substr(0, 80) + "\"");
      reply.code = code;
      if (i > 0) reply.text += '\n';
      if (l.size() > 4) reply.text += l.substr(4);
      if (l.size() <= 3 || l[3] == ' ') co_return reply;
    }
  }

  // One reply line without its line end (CR LF, or a bare LF from a lax server).
  asio::awaitable<Result<std::string>> readLine() {
    // The limit applies to each line, so a reply of several lines may take longer in total;
    // deadline_, when set, bounds the sum.
    arm(options_.replyTimeout);
    error_code ec;
    // The cap makes async_read_until end with not_found once 4096 bytes hold no LF, so a server
    // cannot grow the buffer without end.
    auto buf = asio::dynamic_buffer(buffer_, kMaxLineLength);
    std::size_t n;
    if (tls_) {
      n = co_await asio::async_read_until(*tls_, buf, '\n',
                                          asio::redirect_error(asio::use_awaitable, ec));
    } else {
      n = co_await asio::async_read_until(socket_, buf, '\n',
                                          asio::redirect_error(asio::use_awaitable, ec));
    }
    if (disarm()) co_return Fail(kTimeoutReply, brokenOutcome());
    if (ec == asio::error::not_found) co_return Fail("smtp: server reply line too long");
    if (ec) co_return Fail("read: " + ec.message(), brokenOutcome());
    // n counts up to and including the LF: for "250 OK\r\n" it is 8, so 7 characters are taken and
    // the CR is dropped below. Bytes read beyond n stay in buffer_ for the next call.
    std::string line = buffer_.substr(0, n - 1);
    buffer_.erase(0, n);
    if (line.ends_with('\r')) line.pop_back();
    co_return line;
  }

  // Starts the watchdog for one step: if it fires first, the socket and any pending name
  // lookup are closed, which ends the step with an error.
  // The dialogue's overall limit ends the step instead when it comes first.
  void arm(std::chrono::milliseconds limit) {
    timedOut_ = false;
    const auto now = Clock::now();
    // With a step limit of 30 s and a deadline 10 s away the timer is set to the deadline, and
    // `overall` remembers which of the two it was.
    const bool overall = deadline_ && *deadline_ < now + limit;
    timer_.expires_at(overall ? *deadline_ : now + limit);
    // The handler holds the session by shared_ptr, so it is still there if the handler runs after
    // Run has returned.
    timer_.async_wait([self = shared_from_this(), overall](error_code ec) {
      // A cancelled wait arrives here with an error: the step finished in time, and the socket
      // must stay open.
      if (ec) return;
      self->timedOut_ = true;
      self->overallTimedOut_ = overall;
      error_code ignored;
      self->resolver_.cancel();
      self->socket_.close(ignored);
    });
  }

  // Stops the watchdog; true when the step ran out of time.
  bool disarm() {
    timer_.cancel();
    return timedOut_;
  }

  // A 4xx reply says the server did not take what it answers, for now; any other refusal,
  // or anything once the message was taken, is final.
  Outcome replyOutcome(const Reply& reply) const {
    // A 451 to RCPT gives notDelivered and a 550 gives unjudged; so does a 421 to QUIT, because by
    // then the message was taken.
    return reply.code / 100 == 4 && phase_ != Phase::accepted ? Outcome::notDelivered
                                                               : Outcome::unjudged;
  }
  std::unexpected<Error> refusal(const Reply& reply) const {
    return Fail(replyError(reply), replyOutcome(reply));
  }

  // What a broken or timed-out connection shows about the message: nothing went out whole
  // before the data's end was written; after it, the server may have taken the message.
  Outcome brokenOutcome() const {
    switch (phase_) {
      case Phase::dialogue:
        return Outcome::notDelivered;
      case Phase::dataSent:
        return Outcome::unknown;
      case Phase::accepted:
        break;
    }
    return Outcome::unjudged;  // taken: a failure now is final, and known
  }

  // How far the message got: before its data's end went out, after it, and accepted.
  enum class Phase { dialogue, dataSent, accepted };
  using Clock = std::chrono::steady_clock;

  Options options_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  bool timedOut_ = false;
  std::optional<Clock::time_point> deadline_;  // of the whole dialogue
  // Unlike timedOut_ it is not reset by arm(), so Run can still see it when the dialogue has
  // ended.
  bool overallTimedOut_ = false;
  Phase phase_ = Phase::dialogue;
  std::shared_ptr<ssl::context> tlsContext_;
  // Declared after socket_ and tlsContext_, and so destroyed before them: it refers to the first
  // and was made from the second.
  std::optional<ssl::stream<tcp::socket&>> tls_;
  std::string serverName_;
  std::optional<Extensions> ext_;  // none after HELO
  // Bytes received but not yet handed out as lines; it outlives single reads because one read may
  // bring several lines.
  std::string buffer_;
};

}  // namespace

Status ValidateLine(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos)
    return Fail("smtp: A line must not contain CR or LF");
  return {};
}

std::string EncodeBase64(std::string_view in) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 5 bytes of input need 4 * 2 +
  // 1 = 9, and the result is cut to the 8 it returns.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

Status ValidateAddress(std::string_view address) {
  const bool single =
      !address.empty() && std::none_of(address.begin(), address.end(), [](char c) {
        // Compared as unsigned: where char is signed, the bytes of a UTF-8 address would be
        // negative and count as control characters.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == ' ' || c == '<' || c == '>' || c == ',';
      });
  if (!single) return Fail("smtp: invalid address \"" + std::string(address) + "\"");
  return {};
}

// Turns ".a\nb" into "..a\r\nb\r\n.\r\n". An empty message becomes just the closing ".\r\n".
std::string EncodeData(std::string_view msg) {
  std::string out;
  // Room for some added CRs and dots, to save reallocations; the string still grows when there are
  // more.
  out.reserve(msg.size() + msg.size() / 16 + 8);
  bool lineStart = true;
  for (std::size_t i = 0; i < msg.size(); ++i) {
    char c = msg[i];
    if (c == '\r' || c == '\n') {
      // CR LF, a lone CR and a lone LF all end a line as CR LF: a server that ends lines at
      // a lone CR then reads the same lines as one that does not.
      if (c == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') ++i;
      out += "\r\n";
      lineStart = true;
      continue;
    }
    // The server takes a line holding just a dot as the end of the data and strips one leading dot
    // from other lines, so a dot at a line's start is doubled.
    if (lineStart && c == '.') out.push_back('.');
    lineStart = false;
    out.push_back(c);
  }
  // The closing dot must stand on a line of its own, so an unfinished last line is ended first.
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

// Checks sender and recipients before any connection is made, so a bad address costs no network
// traffic.
asio::awaitable<Status> SendMail(std::string addr, std::optional<PlainAuth> auth, std::string from,
                                 std::vector<std::string> to, std::string msg, Options options) {
  if (auto valid = ValidateLine(from); !valid) co_return valid;
  for (const auto& rcpt : to) {
    if (auto valid = ValidateLine(rcpt); !valid) co_return valid;
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto session = std::make_shared<Session>(strand, std::move(options));
  // Starts Run on the strand rather than on the caller's executor; otherwise it could run at the
  // same time as the watchdog. The lambda captures nothing: its parameters live in the coroutine's
  // own frame.
  co_return co_await asio::co_spawn(
      strand,
      [](std::shared_ptr<Session> s, std::string addr, std::optional<PlainAuth> auth,
         std::string from, std::vector<std::string> to,
         std::string msg) -> asio::awaitable<Status> {
        co_return co_await s->Run(std::move(addr), std::move(auth), std::move(from), std::move(to),
                                  std::move(msg));
      }(session, std::move(addr), std::move(auth), std::move(from), std::move(to), std::move(msg)),
      asio::use_awaitable);
}

}  // namespace tidewell::platform::smtp
