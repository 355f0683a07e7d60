#include "pkg/consumers/configure_consumers.hpp"

#include <thread>

#include "config/config.hpp"
#include "pkg/consumers/kafka_properties.hpp"
#include "pkg/consumers/notify_consumer.hpp"
#include "platform/log/log.hpp"

namespace tidewell::consumers {

Status Init() {
  if (!config::Config.Kafka.Enable) return {};
  if (auto checked = CheckProperties(config::Config.Kafka.Properties); !checked) return checked;
  ServiceIntakeStop().Begin();  // so that a stop asked for from now on waits for the loop
  // Detached: the process ends without joining it, once its stop has ended or timed out.
  std::thread(notifyConsumer).detach();
  return {};
}

void Stop(std::chrono::steady_clock::time_point deadline) { ServiceIntakeStop().Request(deadline); }

void WaitStopped() {
  IntakeStop& stop = ServiceIntakeStop();
  if (!stop.Requested()) return;
  stop.WaitEnded(stop.Deadline());
  if (std::size_t unfinished = stop.Unfinished()) {
    log::Warnf("Deliveries left unfinished by the stop: %d (their messages are read again after "
               "the restart)",
               unfinished);
  }
}

}  // namespace tidewell::consumers
