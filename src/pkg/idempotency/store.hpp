// Where idempotency keys live: the in-process store of one instance, or a shared one that
// several instances use. A key is free, in flight (a delivery holds it for its lease), or
// delivered (remembered with its kept reply for the window).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>

#include "platform/error/error.hpp"

namespace tidewell::idempotency {

// What a REST delivery answered, kept to be replayed: a success, or a failure that may have
// reached the peer (its outcome is unknown).
struct KeptReply {
  int status = 200;
  std::string message;

  friend bool operator==(const KeptReply&, const KeptReply&) = default;
};

// What Begin found. Claimed: the key was free and is now in flight for the caller.
struct Claim {
  enum class State { Claimed, InFlight, Delivered } state = State::Claimed;
  std::string digest;  // of the request that holds the key (empty from the queue intake)
  KeptReply reply;     // Delivered: what was kept
};

class Store {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~Store() = default;

  // Whether a claim lapses after its lease unless its delivery renews it (Extend). A store
  // that lives and dies with its deliveries holds each claim until Keep or Release instead.
  virtual bool Leased() const = 0;
  // Puts the key in flight for the lease when it is free; else tells what holds it.
  virtual boost::asio::awaitable<std::expected<Claim, Error>> Begin(std::string key,
                                                                    std::string digest,
                                                                    Duration lease) = 0;
  // The delivery succeeded, or may have: the key is delivered, with the reply, for the window.
  virtual boost::asio::awaitable<Status> Keep(std::string key, std::string digest, KeptReply reply,
                                              Duration window) = 0;
  // The delivery still runs: its claim's lease starts again (only while the claim holds it).
  virtual boost::asio::awaitable<Status> Extend(std::string key, std::string digest,
                                                Duration lease) = 0;
  // The delivery failed and did not reach the peer: the key is free again (only while this
  // claim still holds it).
  virtual boost::asio::awaitable<Status> Release(std::string key, std::string digest) = 0;
};

}  // namespace tidewell::idempotency
