/*
 * The log capture works through one sink that the constructor installs and the destructor takes
 * out again, and the sink and the readers share the stored lines under a mutex.
 */
#include "support/delivery_support.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/log/log.hpp"

namespace tidewell::testing {

CapturedLog::CapturedLog() {
  log::SetSinkForTesting([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    // Without "level=" in the line, find gives npos and min cuts the whole line, leaving an empty
    // entry; "ts=1 level=info" loses its first 5 characters.
    line.remove_prefix(std::min(line.size(), line.find("level=")));
    if (line.ends_with('\n')) line.remove_suffix(1);
    lines_.emplace_back(line);
  });
}

CapturedLog::~CapturedLog() { log::SetSinkForTesting(nullptr); }

std::vector<std::string> CapturedLog::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> CapturedLog::Warnings() const {
  std::vector<std::string> out;
  // Lines() returns a copy made under the lock, so its strings can be moved from.
  for (auto& line : Lines())
    if (line.starts_with("level=warning")) out.push_back(std::move(line));
  return out;
}

void CapturedLog::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

unsigned short ClosedPort() {
  boost::asio::io_context io;
  // Port 0 lets the kernel choose; the acceptor closes on return, which frees the port.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

StubReply Reply(unsigned status, std::string body,
                std::vector<std::pair<std::string, std::string>> headers) {
  StubReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

std::vector<std::string> AcceptingSmtpDialogue() {
  return {"220 ready",   "250-localhost\n250 AUTH PLAIN",
          "235 ok",      "250 sender ok",
          "250 rcpt ok", "354 go ahead",
          "250 queued",  "221 bye"};
}

}  // namespace tidewell::testing
