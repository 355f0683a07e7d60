// Start-up and stop of the queue intake.
#pragma once

#include <chrono>

#include "platform/error/error.hpp"

namespace tidewell::consumers {

// Starts notifyConsumer on a thread of its own when Kafka.Enable is true and returns at
// once; does nothing otherwise. Fails, starting nothing, when Kafka.Properties holds a
// property librdkafka refuses or one the intake sets itself.
Status Init();

// Asks the intake to stop: it reads no more, lets its deliveries in flight end until the
// deadline, commits them and closes its consumer, so that it leaves the group at once.
// Returns at once; later calls do nothing. Safe from any thread.
void Stop(std::chrono::steady_clock::time_point deadline);

// After Stop: waits until the intake has closed its consumer or the deadline has passed.
// Returns at once when no intake runs or no stop was asked for.
void WaitStopped();

}  // namespace tidewell::consumers
