// Drives a hiredis asynchronous context from an Asio io_context: hiredis asks for read and
// write readiness of its socket, and the context's reactor tells it when the socket is ready.
// No thread of its own; the context must be used on that io_context's thread only.
#pragma once

#include <hiredis/async.h>

#include <boost/asio/io_context.hpp>

#include "platform/error/error.hpp"

namespace tidewell::platform::redis {

// Attaches the context's socket to the io_context. The attachment lives until hiredis frees
// the context (its cleanup hook), which releases the socket to hiredis for closing.
Status AttachToAsio(redisAsyncContext* context, boost::asio::io_context& io);

}  // namespace tidewell::platform::redis
