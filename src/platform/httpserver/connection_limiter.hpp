// A fixed number of connection slots shared by one listener's accepted connections. At
// the limit, a connection waiting to be accepted may take the slot of the connection that
// has waited longest for a request (see ShedLongestWaiting).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/http/server_settings.hpp"

namespace tidewell::platform::httpserver {

class ConnectionLimiter;

// One taken slot; gives it back once, on Release or destruction, whichever comes first.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<ConnectionLimiter> limiter);
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();
  void Release();
  // The connection holding the slot, and the executor it runs on: from now on it may be
  // shed while it waits for a request.
  void Attach(std::shared_ptr<http::ConnectionState> state, boost::asio::any_io_executor ex);

 private:
  friend class ConnectionLimiter;
  std::shared_ptr<ConnectionLimiter> limiter_;
  std::atomic<bool> released_{false};
  // Guarded by the limiter's mutex.
  std::shared_ptr<http::ConnectionState> state_;
  boost::asio::any_io_executor executor_;
  std::size_t index_ = 0;  // in the limiter's attached slots
  bool attached_ = false;
};

class ConnectionLimiter : public std::enable_shared_from_this<ConnectionLimiter> {
 public:
  explicit ConnectionLimiter(std::size_t slots);

  // Waits until a slot is free and takes it; nothing once the limiter is closed (a
  // waiting call is released by Close).
  boost::asio::awaitable<std::shared_ptr<ConnectionSlot>> Acquire();
  // A free slot, or nothing without waiting.
  std::shared_ptr<ConnectionSlot> TryAcquire();
  // Closes the attached connection that has waited longest for a request with nothing of
  // one read (ConnectionState::waitingSince), so that its slot frees up; a connection
  // with a request in progress is never chosen. False when none waits, or when a shed
  // made a moment ago has not freed its slot yet (several accept loops see the same
  // queued connection).
  bool ShedLongestWaiting();
  void Close();
  std::size_t Slots() const { return slots_; }

 private:
  friend class ConnectionSlot;
  void release();
  // With mutex_ held.
  void attach(ConnectionSlot& slot);
  void detach(ConnectionSlot& slot);
  std::shared_ptr<ConnectionSlot> taken();

  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::size_t slots_;
  Channel free_;  // holds one token per free slot
  std::mutex mutex_;  // guards attached_, lastShed_ and the slots' attachment
  std::vector<ConnectionSlot*> attached_;
  std::chrono::steady_clock::time_point lastShed_{};
  bool shedPending_ = false;  // a shed whose slot has not been taken again
};

}  // namespace tidewell::platform::httpserver
