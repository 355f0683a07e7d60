// A broadcast signal that fires once: every present and future waiter is released.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tidewell::platform::httpserver {

class OneShotSignal {
 public:
  // Releases all waiters; later calls do nothing. Safe from any thread.
  void Fire();
  bool Fired() const;

  // Completes (with no arguments) once the signal has fired, on the waiter's executor.
  template <class Token>
  auto AsyncWait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          addWaiter([h] {
            auto ex = boost::asio::get_associated_executor(*h);
            boost::asio::post(ex, [h]() mutable { std::move (*h)(); });
          });
        },
        token);
  }

 private:
  void addWaiter(std::function<void()> wake);

  mutable std::mutex mutex_;
  bool fired_ = false;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace tidewell::platform::httpserver
