// Start-up of the queue intake.
#pragma once

namespace tidewell::consumers {

// Starts notifyConsumer on a thread of its own when Kafka.Enable is true and returns at
// once; does nothing otherwise. Never fails.
void Init();

}  // namespace tidewell::consumers
