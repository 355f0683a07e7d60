// A real redis-server for tests: started on a free loopback port with nothing saved to
// disk, stopped (and started again on the same port) on request, stopped on destruction.
// With a certificate it speaks TLS only (and asks no certificate of its clients).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.hpp"

namespace tidewell::testing {

struct RedisTls {
  std::string certFile, keyFile;  // PEM
};

class RedisServer {
 public:
  // Throws std::runtime_error when it does not come up within 10 s.
  explicit RedisServer(std::optional<RedisTls> tls = std::nullopt);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  unsigned short Port() const { return port_; }
  // redis://127.0.0.1:<port>/<database> (rediss:// with TLS)
  std::string Url(int database = 0) const;

  void Stop();
  void Start();  // on the same port; throws like the constructor
  // The process stops and goes on (SIGSTOP, SIGCONT): the kernel still accepts connections,
  // nothing answers them.
  void Pause();
  void Resume();

 private:
  std::optional<RedisTls> tls_;
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace tidewell::testing
