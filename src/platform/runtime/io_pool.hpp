// The one Asio pool that runs every connection, timer and outbound exchange.
#pragma once

#include <boost/asio/io_context.hpp>

namespace tidewell::platform {

// The process-wide io_context. Its threads (one per core, at least two) start on the
// first call and run until the process ends.
boost::asio::io_context& IoContext();

// Number of threads running IoContext().
unsigned IoThreadCount();

}  // namespace tidewell::platform
