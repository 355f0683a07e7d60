// SMTP servers for tests, both on loopback and on a free port, both stopped by their
// destructor.
//
//   AiosmtpdServer   a real SMTP server (aiosmtpd) with STARTTLS and AUTH PLAIN; it records
//                    every message it accepts. Its certificate comes from test_certs.hpp, so
//                    a client must trust Certs().caPem, e.g. by setting SSL_CERT_FILE to it
//                    before the process makes its first TLS connection, and must name the
//                    server "localhost" or "127.0.0.1".
//   ScriptedSmtpServer  plays a fixed list of replies and records what the client sent; for
//                    refusals, odd replies and silence.
//
// Example (e-mail through SendEmail):
//   tidewell::testing::AiosmtpdServer smtp;  // login sender@example.com / secret
//   setenv("SSL_CERT_FILE", tidewell::testing::Certs().caPem.c_str(), 1);
//   auto& mail = tidewell::config::Config.EmailSMTP;
//   mail.FromAddress = "sender@example.com"; mail.Password = "secret"; mail.Enable = true;
//   mail.Host = "localhost"; mail.Port = std::to_string(smtp.Port());
//   ... co_await SendEmail("ann@example.com", "Hi", "Line 1") ...
//   smtp.Messages()[0].data == "From: sender@example.com\r\nTo: ann@example.com\r\n..."
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidewell::testing {

// One message as the SMTP server received it.
struct ReceivedMail {
  std::string mailFrom;
  std::vector<std::string> mailOptions;  // e.g. "BODY=8BITMIME"
  std::vector<std::string> rcptTo;
  std::string data;  // the DATA bytes with the transparency dots removed, CR LF kept
  bool tls = false;  // STARTTLS was in force
  std::optional<std::string> login;  // user name of a successful AUTH PLAIN
};

class AiosmtpdServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";  // or "::1"
    bool starttls = true;            // offer and require STARTTLS
    // The one AUTH PLAIN login accepted, and required before MAIL. Empty: no login
    // required (the server still announces AUTH, and refuses every login).
    std::string user = "sender@example.com";
    std::string password = "secret";
  };

  // Starts the server and waits (bounded) until it listens; throws std::runtime_error.
  explicit AiosmtpdServer(Options options);
  AiosmtpdServer() : AiosmtpdServer(Options{}) {}
  ~AiosmtpdServer();
  AiosmtpdServer(const AiosmtpdServer&) = delete;
  AiosmtpdServer& operator=(const AiosmtpdServer&) = delete;

  const std::string& Host() const { return options_.host; }
  unsigned short Port() const { return port_; }
  std::string Address() const;  // "host:port", IPv6 hosts in brackets
  // Every message accepted so far, oldest first. A message is recorded before the
  // server acknowledges it, so a client that saw success finds it here.
  std::vector<ReceivedMail> Messages() const;

 private:
  void stop();

  Options options_;
  std::string dir_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  unsigned short port_ = 0;
};

class ScriptedSmtpServer {
 public:
  // A reply that is never sent: the server falls silent and waits for the client to close.
  static constexpr const char* kSilent = "<silent>";
  // A reply that is never sent: the server closes the connection instead.
  static constexpr const char* kClose = "<close>";

  // replies[0] is the greeting; then one reply per line the client sends. A reply may hold
  // several lines separated by "\n" ("250-a\n250 b"); CR LF is added to each. When the
  // client's "STARTTLS" gets a reply starting with "220", the server runs the TLS
  // handshake with the test server certificate. When "DATA" gets one starting with "354",
  // the server reads the data up to and including the lone "." line and records it as one
  // entry. When the replies run out, the server keeps reading until the client closes.
  // Every connection plays the same script. `host` is the loopback address to bind.
  explicit ScriptedSmtpServer(std::vector<std::string> replies, std::string host = "127.0.0.1");
  // One script per connection, in order of arrival; the last one plays for every later
  // connection (e.g. a refusal first, a whole dialogue next).
  explicit ScriptedSmtpServer(std::vector<std::vector<std::string>> scripts,
                              std::string host = "127.0.0.1");
  ~ScriptedSmtpServer();
  ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
  ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

  // Every reply after the greeting waits this long first (set before clients connect).
  void SetReplyDelay(std::chrono::milliseconds delay);

  const std::string& Host() const;
  unsigned short Port() const;
  std::string Address() const;  // "host:port", IPv6 hosts in brackets

  // What the clients sent: lines without CR LF, a data block raw (with CR LF and the
  // final ".\r\n").
  std::vector<std::string> Lines() const;
  int Connections() const;
  // Waits until every accepted client has closed its connection; false on time-out.
  bool WaitForClose(std::chrono::milliseconds timeout) const;

  struct State;  // implementation detail

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tidewell::testing
