// A real redis-server for tests: started on a free loopback port with nothing saved to
// disk, stopped (and started again on the same port) on request, stopped on destruction.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "support/child_process.hpp"

namespace tidewell::testing {

class RedisServer {
 public:
  RedisServer();  // throws std::runtime_error when it does not come up within 10 s
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  unsigned short Port() const { return port_; }
  // redis://127.0.0.1:<port>/<database>
  std::string Url(int database = 0) const;

  void Stop();
  void Start();  // on the same port; throws like the constructor

 private:
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace tidewell::testing
