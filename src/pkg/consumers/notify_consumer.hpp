// The notify-topic intake: reads NotificationRequest messages from Kafka (group "notifier"),
// delivers each one by SMS or e-mail and commits its offset, one message at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidewell::consumers {

// Reads Config.Kafka and loops for ever; returns only when the consumer cannot be created
// or the subscription fails.
void notifyConsumer();

// Everything the intake loop takes, so that it can also run bounded.
struct IntakeOptions {
  std::string bootstrapServers;
  std::string topic;
  // Receives each standard-output line whole; nullptr: standard output, flushed per line.
  std::function<void(std::string_view line)> output;
  // Milliseconds the consumer poll may wait; -1 waits without limit.
  int pollTimeoutMs = -1;
  // Checked between polls; the loop returns once it is true.
  const std::atomic<bool>* stop = nullptr;
  // The loop returns after this many messages (errored ones included) are handled.
  std::optional<std::uint64_t> maxMessages;
  // librdkafka properties set after the fixed ones; empty for the service itself. Tests
  // shorten the group session so that a restarted member is let in quickly.
  std::vector<std::pair<std::string, std::string>> extraProperties;
};

// The intake loop. Returns the number of messages handled (0 also when creation or
// subscription failed, which is logged). A bounded loop that returns closes its consumer,
// so the group hands its partitions on at once; the endless loop never closes it.
std::uint64_t RunIntake(const IntakeOptions& options);

}  // namespace tidewell::consumers
