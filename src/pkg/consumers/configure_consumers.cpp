#include "pkg/consumers/configure_consumers.hpp"

#include <thread>

#include "config/config.hpp"
#include "pkg/consumers/notify_consumer.hpp"

namespace tidewell::consumers {

void Init() {
  if (!config::Config.Kafka.Enable) return;
  // Detached: the intake lives as long as the process and is never told to stop.
  std::thread(notifyConsumer).detach();
}

}  // namespace tidewell::consumers
