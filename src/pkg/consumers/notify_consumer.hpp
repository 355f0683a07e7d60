// The notify-topic intake: reads NotificationRequest messages from Kafka (group "notifier"),
// delivers each one by SMS or e-mail and commits its offset. By default one message at a
// time; with maxInFlight above 1 that many deliveries run at once on the I/O pool while
// each partition's offsets are committed in order.
#pragma once

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/consumers/kafka_properties.hpp"

namespace tidewell::consumers {

// Reads Config.Kafka and loops until the service stops it (configure_consumers); returns
// when the consumer cannot be created or the subscription fails.
void notifyConsumer();

// Tells a running intake loop to stop, from any thread: it reads no more, lets the
// deliveries in flight end until the deadline, commits what ended and closes its consumer,
// so that the group hands its partitions on at once.
class IntakeStop {
 public:
  using Clock = std::chrono::steady_clock;

  // Only the first request counts. Wakes a loop that waits in the consumer poll.
  void Request(Clock::time_point deadline);
  bool Requested() const;
  Clock::time_point Deadline() const;

  // Waits until the loop has ended (or was never started) or the time has come; true when
  // the loop has ended.
  bool WaitEnded(Clock::time_point until);

  // For the loop: it runs from Begin to End; the queue is woken by Request while attached.
  void Begin();
  void Attach(rd_kafka_queue_t* wake);
  void Detach();
  void End();

  // Deliveries the loop has started, and how each ended; from the loop's thread.
  void DeliveryBegan();
  void DeliveryEnded(bool cutByStop);
  // Deliveries that had not ended, or that the stop cut, by now.
  std::size_t Unfinished() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool requested_ = false;
  bool running_ = false;
  Clock::time_point deadline_{};
  rd_kafka_queue_t* wake_ = nullptr;
  std::size_t deliveries_ = 0;
  std::size_t cut_ = 0;
};

// The stop of the service's own intake (notifyConsumer).
IntakeStop& ServiceIntakeStop();

// Everything the intake loop takes, so that it can also run bounded.
struct IntakeOptions {
  std::string bootstrapServers;
  std::string topic;
  // The operator's librdkafka properties (kafka.properties), set before the intake's own.
  KafkaProperties properties;
  // Deliveries that may run at once; 1 reads, delivers and commits one message at a time.
  int maxInFlight = 1;
  // Where messages that were not delivered go before they are committed; empty: nowhere.
  std::string deadLetterTopic;
  // How long the consumer may go without an assignment or group coordinator before it is
  // closed (committing nothing more) and made anew; 0: never.
  std::chrono::nanoseconds recoverAfter{0};
  // Longest wait for one dead letter's acknowledgement before it is produced again.
  int deadLetterTimeoutMs = 30'000;
  // Receives each standard-output line whole; nullptr: standard output, flushed per line.
  std::function<void(std::string_view line)> output;
  // Milliseconds the consumer poll may wait; -1 waits until a message, an error or a stop.
  int pollTimeoutMs = -1;
  // Checked between polls; once requested, the loop stops as IntakeStop describes.
  IntakeStop* stop = nullptr;
  // The loop stops after this many messages (errored ones included) are read, once their
  // deliveries have ended and been committed.
  std::optional<std::uint64_t> maxMessages;
  // librdkafka properties set after the fixed ones; empty for the service itself. Tests
  // shorten the group session so that a restarted member is let in quickly.
  std::vector<std::pair<std::string, std::string>> extraProperties;
};

// The options notifyConsumer runs with: Config.Kafka and the service's stop.
IntakeOptions ServiceIntakeOptions();

// The intake loop. Returns the number of messages read (0 also when creation or
// subscription failed, which is logged). A loop that returns closes its consumer; one whose
// consumer has been in trouble for recoverAfter makes a new one and goes on.
std::uint64_t RunIntake(const IntakeOptions& options);

}  // namespace tidewell::consumers
