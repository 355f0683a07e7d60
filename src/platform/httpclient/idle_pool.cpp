/*
 * Keeps one thread's idle connections in a linked list, appended at the tail so the head has
 * waited longest. Marking an entry idle raises the per-origin and shared counts, may evict the
 * head, and arms the timer if needed; unmarking undoes links and counts. Closing unlinks first,
 * since ending an entry may free it.
 */
#include "platform/httpclient/idle_pool.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace tidewell::platform::httpclient {

bool HasUnreadBytes(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Errors other than would-block also yield true, so a broken socket is not taken for a quiet
  // one.
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

IdlePool::IdlePool(Common& common, boost::asio::io_context& io) : common_(common), timer_(io) {}

bool IdlePool::ShouldClose(int origin) const {
  return origin >= 0 && idleByOrigin[origin].load(std::memory_order_relaxed) > 0 &&
         common_.idleConnections.load(std::memory_order_relaxed) >=
             common_.options.maxIdleConnections;
}

void IdlePool::MarkIdle(IdleEntry& entry) {
  entry.idle = true;
  entry.idleSince = Clock::now();
  entry.idlePrev = tail_;
  entry.idleNext = nullptr;
  (tail_ ? tail_->idleNext : head_) = &entry;
  tail_ = &entry;
  if (entry.origin >= 0) idleByOrigin[entry.origin].fetch_add(1, std::memory_order_relaxed);
  if (common_.idleConnections.fetch_add(1, std::memory_order_relaxed) + 1 >
      common_.options.maxIdleConnections) {
    // With a limit of 100 and 100 idle on other threads, the count reaches 101 and the head is the
    // entry just added, so it may be gone on return.
    Close(*head_);  // over the limit for all threads: the oldest of ours goes
  }
  if (!timerArmed_ && head_) armTimer();
}

void IdlePool::UnmarkIdle(IdleEntry& entry) {
  entry.idle = false;
  (entry.idlePrev ? entry.idlePrev->idleNext : head_) = entry.idleNext;
  (entry.idleNext ? entry.idleNext->idlePrev : tail_) = entry.idlePrev;
  entry.idlePrev = entry.idleNext = nullptr;
  if (entry.origin >= 0) idleByOrigin[entry.origin].fetch_sub(1, std::memory_order_relaxed);
  common_.idleConnections.fetch_sub(1, std::memory_order_relaxed);
}

void IdlePool::Close(IdleEntry& entry) {
  UnmarkIdle(entry);
  entry.End(*this);
}

void IdlePool::Stop() {
  stopped_ = true;
  for (IdleEntry* e = head_; e;) {
    // Read before Close, which deletes a native entry.
    IdleEntry* next = e->idleNext;
    if (e->native) Close(*e);
    e = next;
  }
  timer_.cancel();
}

void IdlePool::armTimer() {
  timerArmed_ = true;
  timer_.expires_at(head_->idleSince + common_.options.idleTimeout);
  timer_.async_wait([keep = owner_.lock(), this](boost::system::error_code ec) {
    timerArmed_ = false;
    if (ec || stopped_) return;
    // The timer stays put when the head leaves the list, so a wait may find nothing expired and
    // just rearm for the present head.
    const auto now = Clock::now();
    while (head_ && head_->idleSince + common_.options.idleTimeout <= now) Close(*head_);
    if (head_) armTimer();
  });
}

}  // namespace tidewell::platform::httpclient
