/*
 * Holds wake callbacks until the first Fire, then runs each once; one added later runs
 * immediately.
 */
#include "platform/httpserver/one_shot_signal.hpp"

namespace tidewell::platform::httpserver {

void OneShotSignal::Fire() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    waiters.swap(waiters_);
  }
  // Called without the mutex, so a callback may use this signal again.
  for (auto& w : waiters) w();
}

bool OneShotSignal::Fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void OneShotSignal::addWaiter(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      waiters_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

}  // namespace tidewell::platform::httpserver
