// A loopback HTTP/1.1 peer on raw sockets that keeps the bytes of every request and answers
// each with 200 "ok" (kAnswerAll), or misbehaves as a broken or hostile gateway does:
//
//   kCloseAfterReply   closes each connection after its first reply without announcing it,
//                      as a server does that drops idle connections;
//   kDropSecond        reads a connection's second request and closes it unanswered;
//   kResetAfterRequest reads each request whole, then resets the connection (RST);
//   kNeverAnswer       reads each request whole and never answers;
//   kUnaskedAfterReply answers each request with its own body and, once a connection has been
//                      idle a while after a reply, sends a reply nobody asked for
//                      ("UNASKED") on it.
//
//   tidewell::testing::RawPeer peer(RawPeer::kResetAfterRequest);
//   ... send to peer.Url("/sms") ...
//   peer.Requests();       // the raw bytes of each complete request, in arrival order
//
// Runs on its own thread; the destructor stops it and closes every connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tidewell::testing {

class RawPeer {
 public:
  enum Mode { kAnswerAll, kCloseAfterReply, kDropSecond, kResetAfterRequest, kNeverAnswer,
              kUnaskedAfterReply };
  // `reply`: the bytes of every answer, instead of a 200 "ok".
  explicit RawPeer(Mode mode = kAnswerAll, std::string reply = {});
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  unsigned short Port() const { return port_; }
  std::string Url(std::string_view path) const;
  std::vector<std::string> Requests() const;
  // How many complete requests ended with `body`.
  std::size_t RequestsWithBody(std::string_view body) const;
  std::size_t Connections() const;
  // Waits (bounded) until the peer has closed n connections after replying on them.
  bool WaitForClosedAfterReply(std::size_t n, std::chrono::milliseconds limit) const;
  // Waits (bounded) until n unasked replies have gone out (kUnaskedAfterReply).
  bool WaitForUnasked(std::size_t n, std::chrono::milliseconds limit) const;
  // Waits (bounded) until n complete requests have arrived.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const;
  // Whether the request with `body` crossed an unasked reply: its first bytes came within
  // 10 ms of the unasked reply, so the client may have sent it before it could see that
  // reply, and nobody can tell the two answers apart (kUnaskedAfterReply).
  bool CrossedAnUnaskedReply(std::string_view body) const;

 private:
  struct Client {
    int fd;
    std::string pending;
    int answered = 0;
    std::chrono::steady_clock::time_point unaskedAt{};  // when set: send the unasked reply
    std::chrono::steady_clock::time_point unaskedSentAt{};  // the last unasked reply, if any
    bool crossed = false;  // the request being read crossed the unasked reply
  };

  void serve();
  void answerComplete(Client& c);
  void sendUnaskedWhenDue(Client& c);
  bool waitFor(const std::size_t& counter, std::size_t n, std::chrono::milliseconds limit) const;

  Mode mode_;
  std::string reply_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Client> clients_;  // the serving thread's own
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::size_t requestCount_ = 0;
  std::size_t connections_ = 0;
  std::size_t closedAfterReply_ = 0;
  std::size_t unaskedSent_ = 0;
  std::vector<std::string> crossedBodies_;
};

}  // namespace tidewell::testing
