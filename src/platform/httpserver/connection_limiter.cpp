#include "platform/httpserver/connection_limiter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/io_pool.hpp"

namespace tidewell::platform::httpserver {

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionLimiter> limiter)
    : limiter_(std::move(limiter)) {}

ConnectionSlot::~ConnectionSlot() { Release(); }

void ConnectionSlot::Release() {
  if (!released_.exchange(true)) limiter_->release();
}

ConnectionLimiter::ConnectionLimiter(std::size_t slots)
    : slots_(slots), free_(platform::NextIoContext(), slots) {
  for (std::size_t i = 0; i < slots; ++i) free_.try_send(boost::system::error_code{});
}

boost::asio::awaitable<std::shared_ptr<ConnectionSlot>> ConnectionLimiter::Acquire() {
  auto [ec] = co_await free_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return nullptr;
  co_return std::make_shared<ConnectionSlot>(shared_from_this());
}

void ConnectionLimiter::Close() { free_.close(); }

// After Close the token is simply dropped: nobody can take it any more.
void ConnectionLimiter::release() { free_.try_send(boost::system::error_code{}); }

}  // namespace tidewell::platform::httpserver
