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
    // The record key, not only the idempotency-key header, names a message's idempotency key.
    bool KeyIsIdempotencyKey = false;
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
  struct {
    std::string Listen;  // "host:port" of the operations endpoint; empty: none
  } Metrics;
  struct {
    bool Enable = false;  // requests and messages with an idempotency key are delivered once
    std::chrono::nanoseconds Window{std::chrono::hours(24)};  // how long a delivered key is kept
    int MaxKeys = 1'000'000;  // bound of the in-process store; the oldest keys go first
    std::string Redis;  // redis://host:port/db of a shared store (secret: may hold a password)
    std::string RedisPassword;  // secret: never logged
    std::string OnStoreError;   // "refuse" or "deliver" when the shared store cannot answer
  } Idempotency;
};

// The process-wide record. Written only by Initialize (and by tests before they start
// any thread), read directly by everyone else.
extern ConfigRecord Config;

// Loads Config from defaults, the configuration files and the environment. On failure
// writes "panic: Unable to read configurations" to standard error and exits with status 2.
void Initialize();

}  // namespace tidewell::config
