// The shared store: keys in one Redis server, so that instances behind one load balancer or
// in one consumer group see each other's deliveries. One kept connection per pool thread,
// used by that thread alone; callers from other threads hop to a pool thread and back.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "pkg/idempotency/store.hpp"
#include "platform/redis/redis_connection.hpp"

namespace tidewell::idempotency {

class RedisStore : public Store {
 public:
  // `tls`: the trust of a rediss:// endpoint (see platform::redis::MakeTlsContext).
  RedisStore(platform::redis::Endpoint endpoint, std::chrono::milliseconds timeLimit,
             std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~RedisStore() override;

  // A claim of an instance that died lapses after its lease.
  bool Leased() const override { return true; }
  boost::asio::awaitable<std::expected<Claim, Error>> Begin(std::string key, std::string digest,
                                                            Duration lease) override;
  boost::asio::awaitable<Status> Keep(std::string key, std::string digest, KeptReply reply,
                                      Duration window) override;
  boost::asio::awaitable<Status> Extend(std::string key, std::string digest,
                                        Duration lease) override;
  boost::asio::awaitable<Status> Release(std::string key, std::string digest) override;

 private:
  using Result = std::expected<platform::redis::Reply, Error>;
  boost::asio::awaitable<Result> command(std::vector<std::string> args);
  std::string marker(const std::string& digest) const;

  std::vector<std::unique_ptr<platform::redis::Connection>> connections_;  // one per pool thread
  std::atomic<unsigned> next_{0};
  std::string instance_;  // tells this instance's in-flight markers from others'
};

}  // namespace tidewell::idempotency
