// The service's intake in a process of its own, configured like the service (configuration
// file and environment), for tests that watch its standard output, stop or kill it:
//
//   notify_intake_child                the service's start-up: Init
//   notify_intake_child SESSION_MS     the same loop with a shortened group session, so
//                                      that a group of several members settles quickly
//
// SIGINT or SIGTERM stops it as the service stops (in-flight deliveries get 10 s); it ends
// by itself after 120 s.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "pkg/consumers/configure_consumers.hpp"
#include "pkg/consumers/notify_consumer.hpp"

int main(int argc, char** argv) {
  if (argc > 2) return 2;
  // Every thread started from here on leaves the two signals to sigtimedwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  tidewell::config::Initialize();
  if (argc == 1) {
    tidewell::consumers::Init();
  } else {
    const std::string heartbeat = std::to_string(std::max(100, std::stoi(argv[1]) / 6));
    auto options = tidewell::consumers::ServiceIntakeOptions();
    options.extraProperties = {{"session.timeout.ms", argv[1]},
                               {"heartbeat.interval.ms", heartbeat}};
    tidewell::consumers::ServiceIntakeStop().Begin();
    std::thread([options] { tidewell::consumers::RunIntake(options); }).detach();
  }
  timespec limit{120, 0};
  if (sigtimedwait(&stopSignals, nullptr, &limit) < 0) return 0;
  tidewell::consumers::Stop(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  tidewell::consumers::WaitStopped();
  return 0;
}
