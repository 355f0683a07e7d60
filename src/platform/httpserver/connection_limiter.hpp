// A fixed number of connection slots shared by one listener's accepted connections.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>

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

 private:
  std::shared_ptr<ConnectionLimiter> limiter_;
  std::atomic<bool> released_{false};
};

class ConnectionLimiter : public std::enable_shared_from_this<ConnectionLimiter> {
 public:
  explicit ConnectionLimiter(std::size_t slots);

  // Waits until a slot is free and takes it; nothing once the limiter is closed (a
  // waiting call is released by Close).
  boost::asio::awaitable<std::shared_ptr<ConnectionSlot>> Acquire();
  void Close();
  std::size_t Slots() const { return slots_; }

 private:
  friend class ConnectionSlot;
  void release();

  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::size_t slots_;
  Channel free_;  // holds one token per free slot
};

}  // namespace tidewell::platform::httpserver
