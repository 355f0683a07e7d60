// The dead-letter topic of the queue intake: a message it gives up on is produced there,
// same key and value, with the headers "tidewell-error" and "tidewell-source", before the
// original's offset is committed. The producer waits for every in-sync replica (acks=all)
// and is idempotent, so an acknowledged dead letter is stored once.
#pragma once

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/consumers/kafka_properties.hpp"
#include "platform/error/error.hpp"

namespace tidewell::consumers {

// One message to keep, as read.
struct DeadLetter {
  std::optional<std::string> key;    // absent when the message had none
  std::optional<std::string> value;  // absent for a null value (a tombstone), kept as such
  std::string error;     // as logged
  std::string position;  // "notify[0]@42"
};

class DeadLetterProducer {
 public:
  // A producer for the brokers and the topic; nothing (and the error logged) when it cannot
  // be created. timeoutMs bounds one produce, acknowledgement included. The operator's
  // properties come before the producer's own.
  static std::unique_ptr<DeadLetterProducer> Create(const std::string& bootstrapServers,
                                                    std::string topic, int timeoutMs,
                                                    KafkaProperties properties = {});
  ~DeadLetterProducer();
  DeadLetterProducer(const DeadLetterProducer&) = delete;
  DeadLetterProducer& operator=(const DeadLetterProducer&) = delete;

  const std::string& Topic() const { return topic_; }

  // Produces the dead letter until the broker acknowledges it: a failed produce is logged
  // and tried again after the delivery retry backoff. Gives up (false) once `giveUp` says
  // so, checked between tries and during the waits. Logs "Dead-lettered <position> to
  // <topic>: <error>" on success.
  bool Keep(const DeadLetter& letter, const std::function<bool()>& giveUp);

 private:
  DeadLetterProducer(rd_kafka_t* rk, std::string topic, std::string bootstrapServers,
                     int timeoutMs, KafkaProperties properties);
  // One produce, waiting for its acknowledgement.
  Status produceOnce(const DeadLetter& letter);

  rd_kafka_t* rk_;
  std::string topic_;
  std::string bootstrapServers_;
  int timeoutMs_;
  KafkaProperties properties_;
};

}  // namespace tidewell::consumers
