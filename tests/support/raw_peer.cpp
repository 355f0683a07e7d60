/*
 * One thread runs a poll loop that accepts connections, gathers each client's bytes until a
 * request is complete, and then replies, closes or resets as the mode says. The client list
 * belongs to that thread alone. The recorded requests and the counters are shared with the test
 * under a mutex, and the waiting methods look at them again and again until their limit. The
 * listener is ready before the thread starts, and the destructor joins the thread before it closes
 * any socket.
 */
#include "support/raw_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <stdexcept>

#include "platform/text/ascii.hpp"

namespace tidewell::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUnasked = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nUNASKED";
constexpr auto kUnaskedDelay = 100ms;  // long enough for the client to have read its reply
// A request starting to arrive this soon after an unasked reply may have been sent before
// the client could see that reply: between a client's look at an idle connection and its
// send lies a moment no client can close.
constexpr auto kCrossingWindow = 10ms;

// Closes with a reset instead of an orderly end.
void reset(int fd) {
  // Lingering for zero seconds makes close drop unsent data and send RST in place of FIN.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

}  // namespace

RawPeer::RawPeer(Mode mode, std::string reply) : mode_(mode), reply_(std::move(reply)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so bind takes a free one and getsockname reads back which.
  // Connections made before the thread runs wait in the listen backlog.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw peer: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawPeer::~RawPeer() {
  // The loop sees the flag after its current turn, whose poll waits 10 ms at most. Only after the
  // join may this thread touch clients_.
  stop_ = true;
  thread_.join();
  for (const auto& c : clients_) ::close(c.fd);
  ::close(listener_);
}

std::string RawPeer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> RawPeer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t RawPeer::RequestsWithBody(std::string_view body) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count_if(requests_, [body](const std::string& r) {
    // The body is all that follows the first blank line and must match whole: "a=1" does not count
    // a request ending in "a=1&b=2".
    const auto end = r.find("\r\n\r\n");
    return end != std::string::npos && std::string_view(r).substr(end + 4) == body;
  }));
}

std::size_t RawPeer::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// The counter comes by reference, so each turn reads its present value under the lock. The lock is
// released before the sleep, or the serving thread could not raise the counter.
bool RawPeer::waitFor(const std::size_t& counter, std::size_t n,
                      std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mutex_);
      if (counter >= n) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool RawPeer::WaitForClosedAfterReply(std::size_t n, std::chrono::milliseconds limit) const {
  return waitFor(closedAfterReply_, n, limit);
}

bool RawPeer::CrossedAnUnaskedReply(std::string_view body) const {
  std::lock_guard lock(mutex_);
  return std::ranges::find(crossedBodies_, body) != crossedBodies_.end();
}

bool RawPeer::WaitForUnasked(std::size_t n, std::chrono::milliseconds limit) const {
  return waitFor(unaskedSent_, n, limit);
}

bool RawPeer::WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  return waitFor(requestCount_, n, limit);
}

void RawPeer::serve() {
  while (!stop_) {
    // Entry 0 is the listener and entry i is clients_[i - 1]. That match must hold for the whole
    // turn, so closed clients are only marked with fd -1 and erased at its end, and a client
    // accepted in this turn is first polled in the next.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (const auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 10) <= 0) {
      for (auto& c : clients_) sendUnaskedWhenDue(c);
      continue;
    }
    if (fds[0].revents & POLLIN) {
      if (int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
        clients_.push_back({fd, {}, 0});
        std::lock_guard lock(mutex_);
        ++connections_;
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Client& c = clients_[i - 1];
      if (c.fd < 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      // Only the first bytes of the first request after an unasked reply are judged: 6 ms after it
      // counts as crossed, 30 ms does not. Clearing the time keeps later requests out of it.
      if (c.pending.empty() && c.unaskedSentAt != std::chrono::steady_clock::time_point{}) {
        c.crossed = std::chrono::steady_clock::now() - c.unaskedSentAt <= kCrossingWindow;
        c.unaskedSentAt = {};
      }
      c.pending.append(buf, static_cast<std::size_t>(n));
      answerComplete(c);
    }
    for (auto& c : clients_) sendUnaskedWhenDue(c);
    std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
  }
}

// Only on a connection idle as the peer sees it: nothing of a request read or waiting.
void RawPeer::sendUnaskedWhenDue(Client& c) {
  if (c.fd < 0 || c.unaskedAt == std::chrono::steady_clock::time_point{} ||
      std::chrono::steady_clock::now() < c.unaskedAt || !c.pending.empty()) {
    return;
  }
  char byte;
  // The peek leaves the bytes for the next turn's recv. A result of 0, the end of the stream, also
  // holds the reply back.
  if (::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) return;  // a request is coming
  c.unaskedAt = {};
  (void)!::send(c.fd, kUnasked.data(), kUnasked.size(), MSG_NOSIGNAL);
  c.unaskedSentAt = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  ++unaskedSent_;
}

// Answers every complete request in the client's bytes (head, then Content-Length bytes).
void RawPeer::answerComplete(Client& c) {
  // Loops because one read may bring several requests, or only a part of one, which then stays in
  // pending until more arrives.
  for (;;) {
    const auto end = c.pending.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::size_t bodyBytes = 0;
    const std::string head = platform::text::ToLower(c.pending.substr(0, end));
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      // 18 skips the line break, the 15 characters of "content-length:" and one blank.
      bodyBytes = std::stoul(head.substr(at + 18));
    }
    // For "POST / HTTP/1.1", "Content-Length: 5" and the body "hello", end is 15 + 2 + 17 = 34 and
    // whole is 34 + 4 + 5 = 43.
    const std::size_t whole = end + 4 + bodyBytes;
    if (c.pending.size() < whole) return;
    const std::string requestBody = c.pending.substr(end + 4, bodyBytes);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(c.pending.substr(0, whole));
      ++requestCount_;
    }
    c.pending.erase(0, whole);
    // The mark goes to the first request completed after it was set; others in the same bytes find
    // it cleared.
    if (std::exchange(c.crossed, false)) {
      std::lock_guard lock(mutex_);
      crossedBodies_.push_back(requestBody);
    }
    // answered counts replies sent, so 1 means that this request is the connection's second. It
    // has already been recorded above.
    if ((mode_ == kDropSecond && c.answered == 1)) {
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    if (mode_ == kResetAfterRequest) {
      reset(c.fd);
      c.fd = -1;
      return;
    }
    if (mode_ == kNeverAnswer) continue;
    ++c.answered;
    // A reply to HEAD announces a length but carries no body, or the client would take those bytes
    // for the start of the next reply.
    const bool isHead = head.starts_with("head ");
    const bool echo = mode_ == kUnaskedAfterReply && !isHead;
    const std::string reply =
        !reply_.empty() ? reply_
        : echo   ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(requestBody.size()) +
                     "\r\n\r\n" + requestBody
        : isHead ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"
                 : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)!::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    // Each reply moves the time on, so the unasked one is due 100 ms after the last reply.
    if (mode_ == kUnaskedAfterReply) c.unaskedAt = std::chrono::steady_clock::now() + kUnaskedDelay;
    if (mode_ == kCloseAfterReply) {
      ::close(c.fd);
      c.fd = -1;
      // Counted after the close, so a test that sees the count knows the connection is already
      // closed on this side.
      std::lock_guard lock(mutex_);
      ++closedAfterReply_;
      return;
    }
  }
}

}  // namespace tidewell::testing
