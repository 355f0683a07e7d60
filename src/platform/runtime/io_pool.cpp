#include "platform/runtime/io_pool.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/runtime/cpu_budget.hpp"

namespace tidewell::platform {
namespace {

thread_local int currentIndex = -1;  // index of the pool thread running here, -1 elsewhere

// One io_context per thread: each context's scheduler is touched by its own thread (and
// by whoever posts to it), so threads never queue on one shared scheduler lock. Work is
// spread by handing out the contexts in turn.
struct Pool {
  struct Worker {
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        context.get_executor()};
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<unsigned> next{0};

  Pool() {
    unsigned threads = std::max(2u, UsableCpuCount());
    for (unsigned i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>());
    for (unsigned i = 0; i < workers.size(); ++i) {
      // Detached: the pool lives as long as the process.
      // Each turn runs what is ready, then writes the log lines it gathered: busy threads
      // write many requests' lines at once instead of one line at a time.
      std::thread([ctx = &workers[i]->context, i] {
        currentIndex = static_cast<int>(i);
        log::BufferThisThread();
        while (ctx->run_one() != 0) {
          ctx->poll();
          log::FlushThisThread();
        }
      }).detach();
    }
  }
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: threads may still run at exit
  return *p;
}

}  // namespace

boost::asio::io_context& NextIoContext() {
  auto& p = pool();
  unsigned i = p.next.fetch_add(1, std::memory_order_relaxed) % p.workers.size();
  return p.workers[i]->context;
}

unsigned IoThreadCount() { return static_cast<unsigned>(pool().workers.size()); }

boost::asio::io_context& IoContextAt(unsigned index) { return pool().workers.at(index)->context; }

int CurrentIoThreadIndex() { return currentIndex; }

}  // namespace tidewell::platform
