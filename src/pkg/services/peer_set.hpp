// The peers that deliveries go to (SMS gateways, SMTP servers) and the state each keeps from
// one delivery to the next: its circuit breaker and its pacing. Owns one Peer per peer for
// the life of the process; each Peer guards its state with its own mutex, held only to read
// or change a few fields. The decisions take the time as a parameter, so they can be tested
// without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/services/utils.hpp"

namespace tidewell::services {

using PeerClock = std::chrono::steady_clock;

struct BreakerSettings {
  int failures = 0;  // consecutive passing failures that open the breaker; 0: never
  std::chrono::nanoseconds cooldown{std::chrono::seconds(30)};

  // Config.Delivery as loaded.
  static BreakerSettings Configured();
};

class Peer {
 public:
  // How the breaker lets a delivery at the peer.
  enum class Admission {
    Closed,   // in use
    Trial,    // the one delivery after the cooldown; its result closes or reopens
    Skipped,  // open, or its trial is under way
  };

  Peer(Channel channel, std::string name);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // "host:port", as log lines and metrics name the peer.
  const std::string& Name() const { return name_; }
  // "SMS gateway 127.0.0.1:8080" or "SMTP server ...".
  std::string Described() const;

  Admission Admit(const BreakerSettings& settings, PeerClock::time_point now);
  // The end of an admitted attempt: the peer answered (success, or a failure that is the
  // message's), or it failed for a passing reason; or the attempt never reached it.
  void Answered(Admission admission);
  void Failed(Admission admission, const BreakerSettings& settings, PeerClock::time_point now);
  void Abandoned(Admission admission);

  // The wait before a send at `perSecond` may go (a bucket of one send), reserving its
  // turn; nothing, and no turn taken, when that wait would be longer than maxWait.
  std::optional<std::chrono::nanoseconds> ReserveTurn(double perSecond,
                                                      std::chrono::nanoseconds maxWait,
                                                      PeerClock::time_point now);
  // No turn starts before now + pause (a Retry-After).
  void Pause(std::chrono::nanoseconds pause, PeerClock::time_point now);

 private:
  const Channel channel_;
  const std::string name_;
  std::mutex mutex_;  // guards every change; the atomics let a delivery see "closed" without it
  // Breaker.
  std::atomic<int> failures_{0};
  std::atomic<bool> open_{false};
  bool trial_ = false;
  PeerClock::time_point openUntil_{};
  // Pacing.
  PeerClock::time_point nextTurn_{};
  PeerClock::time_point pausedUntil_{};
};

// The state of the peer `key` (an SMS gateway's URL, an SMTP server's host:port) of the
// channel, made on first use, named nameOf(key), and kept for the life of the process.
using PeerNameOf = std::string (*)(const std::string& key);
Peer& PeerFor(Channel channel, const std::string& key, PeerNameOf nameOf);

// "host:port" of a URL: the port of its scheme when it names none; never its user,
// password, path or query. "invalid URL" when it does not parse.
std::string PeerNameOfUrl(std::string_view url);
// "host:port" of an SMTP server, an IPv6 host in brackets.
std::string PeerNameOfServer(std::string_view host, std::string_view port);

}  // namespace tidewell::services
