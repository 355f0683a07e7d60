#include "platform/runtime/io_pool.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace tidewell::platform {
namespace {

struct Pool {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
      context.get_executor()};
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());

  Pool() {
    for (unsigned i = 0; i < threads; ++i) {
      // Detached: the pool lives as long as the process.
      std::thread([this] { context.run(); }).detach();
    }
  }
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: threads may still run at exit
  return *p;
}

}  // namespace

boost::asio::io_context& IoContext() { return pool().context; }
unsigned IoThreadCount() { return pool().threads; }

}  // namespace tidewell::platform
