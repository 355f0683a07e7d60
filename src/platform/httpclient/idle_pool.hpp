// The idle connections of one pool thread, of both transports: one list, oldest first, the
// per-origin counts of idle and open connections (read by other threads to hand a send to
// a thread that holds an idle one), the cap over all threads, the timer that closes a
// connection idle too long, and the one decision whether a connection whose exchange ended
// is kept.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "platform/httpclient/client_state.hpp"
#include "platform/httpclient/hop_rules.hpp"

namespace tidewell::platform::httpclient {

class IdlePool;

// A kept-alive connection's place among the idle connections of its thread.
struct IdleEntry {
  explicit IdleEntry(bool isNative) : native(isNative) {}
  virtual ~IdleEntry() = default;
  // Ends the connection once it has left the list; the pool is its thread's.
  virtual void End(IdlePool& pool) = 0;

  bool native;  // one of the client's own, else one of libcurl's
  int origin = -1;
  bool idle = false;
  Clock::time_point idleSince;
  IdleEntry* idlePrev = nullptr;
  IdleEntry* idleNext = nullptr;
};

// Whether a byte (or the peer's close) waits to be read on the socket.
bool HasUnreadBytes(int fd);

class IdlePool {
 public:
  IdlePool(Common& common, boost::asio::io_context& io);

  // What the timer's waits keep alive (the thread's part of the client).
  void SetOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // Whether a connection to the origin whose exchange just ended is closed rather than kept:
  // as many connections as allowed are idle and this thread already keeps one to the same
  // origin. (Without one of the same origin here, it is kept and the oldest idle one goes,
  // so that a pool full of connections nobody reuses still makes room.)
  bool ShouldClose(int origin) const;

  void MarkIdle(IdleEntry& entry);
  void UnmarkIdle(IdleEntry& entry);
  // Takes an idle connection out of the list and ends it.
  void Close(IdleEntry& entry);

  // Closes the client's own idle connections and stops the timer (the shutdown's first
  // step); Forget() drops the list once libcurl's have left it.
  void Stop();
  void Forget() { head_ = tail_ = nullptr; }

  IdleEntry* Oldest() const { return head_; }
  IdleEntry* Newest() const { return tail_; }

  std::array<std::atomic<int>, kTrackedOrigins> idleByOrigin{};  // read by other threads
  std::array<int, kTrackedOrigins> openByOrigin{};

 private:
  void armTimer();

  Common& common_;
  boost::asio::steady_timer timer_;
  bool timerArmed_ = false;
  bool stopped_ = false;
  IdleEntry* head_ = nullptr;  // oldest idle connection
  IdleEntry* tail_ = nullptr;
  std::weak_ptr<void> owner_;
};

}  // namespace tidewell::platform::httpclient
