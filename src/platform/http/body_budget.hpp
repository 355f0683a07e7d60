// Request bodies buffered by the connections of a process, counted against one limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tidewell::platform::http {

class BodyHold;

// Shared by every server of a process (ServerSettings::bodyBudget). Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}
  std::uint64_t Limit() const { return limit_; }
  std::uint64_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  friend class BodyHold;
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  std::mutex mutex_;  // guards the fields below and the tracked holds' fields
  std::uint64_t clock_ = 0;  // orders the holds' last arrivals
  std::vector<BodyHold*> holds_;
};

// The body of one request while it is read: its bytes count in the budget until the hold
// ends. Passing the limit first closes the connection whose body has waited longest for
// its next bytes (through its shed function, called from whichever thread passed the
// limit); its bytes count as given back at once.
class BodyHold {
 public:
  BodyHold(std::shared_ptr<BodyBudget> budget, std::function<void()> shed);
  ~BodyHold();
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;

  // The body now takes `bytes` in all. False when the budget stays over its limit with no
  // other body left to close: the request is to be refused (503).
  bool Resize(std::uint64_t bytes);
  // The whole body has arrived: it still counts, but is no longer closed for others.
  void Complete();

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::function<void()> shed_;
  // A body is tracked (may be closed for others) from kTracked bytes on; until then only
  // its own thread touches these, afterwards only under the budget's mutex.
  static constexpr std::uint64_t kTracked = 64 * 1024;
  bool tracked_ = false;
  std::uint64_t bytes_ = 0;
  std::uint64_t lastArrival_ = 0;
  std::size_t index_ = 0;
  bool shedDone_ = false;
  bool complete_ = false;
};

}  // namespace tidewell::platform::http
