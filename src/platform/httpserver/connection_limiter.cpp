/*
 * Counts free slots as tokens in a channel, so taking a slot receives a token and releasing one
 * sends it back, which wakes a waiting Acquire. A slot becomes a candidate for shedding only after
 * Attach, which puts a raw pointer to it in the limiter's list; Release takes it out before the
 * token returns. Shedding picks from that list under the mutex, then posts the close to the
 * connection's executor.
 */
#include "platform/httpserver/connection_limiter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/io_pool.hpp"

namespace tidewell::platform::httpserver {

namespace {
// How long a shed may take to free its slot before another loop may shed again.
constexpr auto kShedWait = std::chrono::milliseconds(100);
}  // namespace

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionLimiter> limiter)
    : limiter_(std::move(limiter)) {}

ConnectionSlot::~ConnectionSlot() { Release(); }

void ConnectionSlot::Release() {
  // Only the first caller goes on, as a second token for one slot would admit a connection too
  // many.
  if (released_.exchange(true)) return;
  {
    std::lock_guard lock(limiter_->mutex_);
    limiter_->detach(*this);
  }
  limiter_->release();
}

void ConnectionSlot::Attach(std::shared_ptr<http::ConnectionState> state,
                            boost::asio::any_io_executor ex) {
  std::lock_guard lock(limiter_->mutex_);
  // Release sets the flag before it locks, so an Attach that comes late stops here instead of
  // listing a slot about to be destroyed.
  if (released_) return;
  state_ = std::move(state);
  executor_ = std::move(ex);
  limiter_->attach(*this);
}

ConnectionLimiter::ConnectionLimiter(std::size_t slots)
    : slots_(slots), free_(platform::NextIoContext(), slots) {
  for (std::size_t i = 0; i < slots; ++i) free_.try_send(boost::system::error_code{});
}

boost::asio::awaitable<std::shared_ptr<ConnectionSlot>> ConnectionLimiter::Acquire() {
  auto [ec] = co_await free_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return nullptr;
  co_return taken();
}

std::shared_ptr<ConnectionSlot> ConnectionLimiter::TryAcquire() {
  bool got = false;
  free_.try_receive([&](boost::system::error_code ec) { got = !ec; });
  return got ? taken() : nullptr;
}

std::shared_ptr<ConnectionSlot> ConnectionLimiter::taken() {
  {
    std::lock_guard lock(mutex_);
    // Any slot taken ends the wait for the last shed, so the next one need not sit out kShedWait.
    shedPending_ = false;
  }
  return std::make_shared<ConnectionSlot>(shared_from_this());
}

bool ConnectionLimiter::ShedLongestWaiting() {
  std::shared_ptr<http::ConnectionState> state;
  boost::asio::any_io_executor ex;
  {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (shedPending_ && now - lastShed_ < kShedWait) return false;
    ConnectionSlot* longest = nullptr;
    std::int64_t since = 0;
    for (ConnectionSlot* slot : attached_) {
      std::int64_t s = slot->state_->waitingSince.load(std::memory_order_relaxed);
      // Zero means not waiting, and the smallest time has waited longest: of 0, 500 and 300, the
      // slot with 300 is chosen.
      if (s != 0 && (!longest || s < since)) {
        longest = slot;
        since = s;
      }
    }
    if (!longest) return false;
    // Copied under the lock, since the slot may be destroyed once it is dropped.
    state = longest->state_;
    ex = longest->executor_;
    detach(*longest);  // chosen once
    shedPending_ = true;
    lastShed_ = now;
  }
  // wake closes a connection only while it still waits with nothing read; it is read on
  // the connection's own executor, as the session installs it there.
  boost::asio::post(ex, [state] {
    if (state->waitingSince.load(std::memory_order_relaxed) != 0 && state->wake) state->wake();
  });
  return true;
}

void ConnectionLimiter::attach(ConnectionSlot& slot) {
  if (slot.attached_) return;
  slot.index_ = attached_.size();
  slot.attached_ = true;
  attached_.push_back(&slot);
}

void ConnectionLimiter::detach(ConnectionSlot& slot) {
  if (!slot.attached_) return;
  // The last entry fills the gap, so removal needs no search: taking A from [A, B, C] leaves [C,
  // B], with C's index now 0.
  attached_[slot.index_] = attached_.back();
  attached_[slot.index_]->index_ = slot.index_;
  attached_.pop_back();
  slot.attached_ = false;
}

void ConnectionLimiter::Close() { free_.close(); }

// After Close the token is simply dropped: nobody can take it any more.
void ConnectionLimiter::release() { free_.try_send(boost::system::error_code{}); }

}  // namespace tidewell::platform::httpserver
