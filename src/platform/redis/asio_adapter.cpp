#include "platform/redis/asio_adapter.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>

namespace tidewell::platform::redis {

namespace {

namespace asio = boost::asio;

// The readiness waits of one hiredis context. hiredis's hooks map onto one-shot waits on the
// socket: add arms a wait when none is pending, del drops the interest, and a wait that
// completes hands the socket back to hiredis (which adds again when it still wants to).
// The object owns itself until hiredis's cleanup hook; a wait in flight keeps it alive.
class AsioEvents : public std::enable_shared_from_this<AsioEvents> {
 public:
  AsioEvents(redisAsyncContext* context, asio::io_context& io) : context_(context), socket_(io) {}

  Status Attach() {
    boost::system::error_code ec;
    socket_.assign(context_->c.fd, ec);
    if (ec) return Fail("cannot watch the Redis socket: " + ec.message());
    self_ = shared_from_this();
    context_->ev.data = this;
    context_->ev.addRead = [](void* p) { static_cast<AsioEvents*>(p)->want(&AsioEvents::read_); };
    context_->ev.delRead = [](void* p) { static_cast<AsioEvents*>(p)->read_.wanted = false; };
    context_->ev.addWrite = [](void* p) { static_cast<AsioEvents*>(p)->want(&AsioEvents::write_); };
    context_->ev.delWrite = [](void* p) { static_cast<AsioEvents*>(p)->write_.wanted = false; };
    context_->ev.cleanup = [](void* p) { static_cast<AsioEvents*>(p)->cleanup(); };
    return {};
  }

 private:
  struct Direction {
    asio::posix::stream_descriptor::wait_type type;
    bool wanted = false;
    bool waiting = false;
  };

  void want(Direction AsioEvents::*which) {
    Direction& direction = this->*which;
    direction.wanted = true;
    if (direction.waiting || !context_) return;
    direction.waiting = true;
    socket_.async_wait(direction.type,
                       [self = shared_from_this(), which](boost::system::error_code ec) {
                         Direction& d = self.get()->*which;
                         d.waiting = false;
                         if (ec || !self->context_ || !d.wanted) return;
                         d.wanted = false;  // one-shot: hiredis adds again while it wants more
                         if (which == &AsioEvents::read_) {
                           redisAsyncHandleRead(self->context_);
                         } else {
                           redisAsyncHandleWrite(self->context_);
                         }
                       });
  }

  // hiredis frees the context: the socket is hiredis's to close, so it is only released here
  // (which cancels the waits in flight).
  void cleanup() {
    context_ = nullptr;
    read_.wanted = write_.wanted = false;
    socket_.release();
    auto last = std::move(self_);  // may be the last owner: nothing touches this after
  }

  redisAsyncContext* context_;
  asio::posix::stream_descriptor socket_;
  Direction read_{asio::posix::stream_descriptor::wait_read};
  Direction write_{asio::posix::stream_descriptor::wait_write};
  std::shared_ptr<AsioEvents> self_;
};

}  // namespace

Status AttachToAsio(redisAsyncContext* context, asio::io_context& io) {
  if (context->ev.data != nullptr) return Fail("the Redis context is attached already");
  return std::make_shared<AsioEvents>(context, io)->Attach();
}

}  // namespace tidewell::platform::redis
