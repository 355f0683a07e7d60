// The Asio pool that runs every connection, timer and outbound exchange.
#pragma once

#include <boost/asio/io_context.hpp>

namespace tidewell::platform {

// The next io_context of the process-wide pool: one context per thread (one thread per CPU
// the process may use, see UsableCpuCount, at least two), handed out in turn, so each call
// may answer a different one and connections and tasks spread over the threads. The threads
// start on the first call and run until the process ends. Objects that work together may
// live on different contexts; each object serialises its own use.
boost::asio::io_context& NextIoContext();

// Number of threads (and contexts) in the pool.
unsigned IoThreadCount();

// The context of pool thread `index` (0 <= index < IoThreadCount()).
boost::asio::io_context& IoContextAt(unsigned index);

// The index of the pool thread that calls this, or -1 on any other thread. Lets work that
// keeps per-thread state (such as outbound connections) stay on the caller's thread.
int CurrentIoThreadIndex();

}  // namespace tidewell::platform
