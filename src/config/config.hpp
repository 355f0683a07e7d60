// The configuration record of the service: filled once by Initialize at start-up,
// read without locks afterwards.
#pragma once

#include <chrono>
#include <string>

namespace tidewell::config {

struct ConfigRecord {
  struct {
    std::string PubkeyPath;
  } Keycloak;
  struct {
    std::string BootstrapServers;
    std::string CertifyTopic;
    std::string CertifiedTopic;
    std::string NotifyTopic;
    bool Enable = false;
    // Deliveries of the queue intake that may run at once; 1 handles one message at a time.
    int MaxInFlight = 1;
    // Where the intake produces the messages it gives up on; empty: none are kept.
    std::string DeadLetterTopic;
    // How long the intake may go without an assignment or group coordinator before it
    // re-creates its consumer; 0: never.
    std::chrono::nanoseconds RecoverAfter{std::chrono::seconds(60)};
  } Kafka;
  struct {
    std::string URL;
    std::string AuthKey;  // secret: never logged
    bool Enable = false;
    std::string RequestTemplate;
  } SmsAPI;
  struct {
    std::string FromAddress;
    std::string Password;  // secret: never logged
    bool Enable = false;
    std::string Host;  // SMTP submission server
    std::string Port;
  } EmailSMTP;
  struct {
    // Further attempts after a passing failure; 0 tries each delivery once.
    int Retries = 0;
    std::chrono::nanoseconds RetryBackoff{std::chrono::seconds(1)};  // before the first retry
    std::chrono::nanoseconds RetryBackoffMax{std::chrono::seconds(30)};
  } Delivery;
  bool TrackNotifications = false;
  // Numbers the sent-message log keeps; the one stored longest ago goes first.
  int TrackNotificationsMax = 10000;
  struct {
    std::string Listen;  // "host:port" of the operations endpoint; empty: none
  } Metrics;
};

// The process-wide record. Written only by Initialize (and by tests before they start
// any thread), read directly by everyone else.
extern ConfigRecord Config;

// Loads Config from defaults, the configuration files and the environment. On failure
// writes "panic: Unable to read configurations" to standard error and exits with status 2.
void Initialize();

}  // namespace tidewell::config
