// SMTP submission client: one complete dialogue per call (greeting, EHLO or HELO,
// STARTTLS, AUTH PLAIN, MAIL, RCPT, DATA, QUIT) on Asio coroutines and OpenSSL.
//
// Every failure comes back as a text: server replies as "535 5.7.8 bad credentials" (code,
// blank, the reply's lines joined with LF), client-side refusals with their own texts,
// network and TLS errors with the platform's text. The connection is closed on every path.
// A failure's outcome tells whether the message cannot have been taken (no connection, a
// 4xx reply, a connection broken or timed out before the data's end went out: notDelivered)
// or may have been (the data's end went out and no reply came: unknown).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"

namespace tidewell::platform::smtp {

// PLAIN credentials, bound to the one host they may be sent to.
struct PlainAuth {
  std::string identity;  // authorisation identity; usually empty
  std::string username;
  std::string password;  // never logged, never part of an error text
  std::string host;      // must equal the server name of the connection
};

struct Options {
  // Name resolution plus TCP connect.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  // Each server reply, each write and the TLS handshake.
  std::chrono::milliseconds replyTimeout = std::chrono::seconds(60);
  // The whole dialogue, from connecting to the reply to QUIT; zero for none.
  std::chrono::milliseconds totalTimeout = std::chrono::seconds(120);
  // PEM file of roots to trust instead of the system's. Empty: the system's roots, which
  // honour SSL_CERT_FILE and SSL_CERT_DIR as read when the first connection upgrades.
  std::string caFile;
};

// Sends `msg` from `from` to every address in `to` through the server at `addr`
// ("host:port" or "[v6-address]:port"); the host is also the TLS server name. Logs in
// when `auth` is given and the server announces extensions. Runs on a strand of the
// calling coroutine's executor. Fails with the first failure's text.
boost::asio::awaitable<Status> SendMail(std::string addr, std::optional<PlainAuth> auth,
                                        std::string from, std::vector<std::string> to,
                                        std::string msg, Options options);

// The same with the default options. (No default argument: GCC 12 corrupts an aggregate
// temporary passed to a coroutine inside a co_await expression; keep such a temporary out
// of co_await, as this plain function does.)
inline boost::asio::awaitable<Status> SendMail(std::string addr, std::optional<PlainAuth> auth,
                                               std::string from, std::vector<std::string> to,
                                               std::string msg) {
  return SendMail(std::move(addr), std::move(auth), std::move(from), std::move(to), std::move(msg),
                  Options{});
}

// Fails with "smtp: A line must not contain CR or LF" when `line` holds either.
Status ValidateLine(std::string_view line);

// Standard Base64 with padding, as AUTH PLAIN and encoded header words carry it.
std::string EncodeBase64(std::string_view in);

// Fails with "smtp: invalid address \"<address>\"" unless `address` is one mailbox address
// as the envelope and the To: line carry it: not empty, no blank, '<', '>', ',' or control
// character (which would add parameters, recipients or lines).
Status ValidateAddress(std::string_view address);

// The bytes sent after DATA: every line end (CR LF, lone CR, lone LF) becomes CR LF, every
// line starting with "." gets one more, CR LF closes an unterminated last line, then ".\r\n".
std::string EncodeData(std::string_view msg);

}  // namespace tidewell::platform::smtp
