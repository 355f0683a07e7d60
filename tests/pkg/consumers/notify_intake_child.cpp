// The service's own intake start-up in a process of its own, for tests that watch its
// standard output:  notify_intake_child BOOTSTRAP_SERVERS TOPIC
// Starts the intake through Init with Kafka enabled and ends by itself after 60 s.
#include <chrono>
#include <thread>

#include "config/config.hpp"
#include "pkg/consumers/configure_consumers.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto& kafka = tidewell::config::Config.Kafka;
  kafka.BootstrapServers = argv[1];
  kafka.NotifyTopic = argv[2];
  kafka.Enable = true;
  tidewell::consumers::Init();
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
