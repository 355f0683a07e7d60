// The configuration record of the service: filled once by Initialize at start-up,
// read without locks afterwards.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tidewell::config {

// One API key the REST API accepts: the caller's name and the SHA-256 of the key, as 64
// lower-case hex digits. The key itself is never held.
struct ApiKeyDigest {
  std::string Name;
  std::string Sha256;  // secret: never logged
  bool operator==(const ApiKeyDigest&) const = default;
};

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
  // Who may call the notification operations; with nothing set, everyone may.
  struct {
    std::vector<ApiKeyDigest> ApiKeys;
    bool Jwt = false;              // signed tokens, verified with the key at Keycloak.PubkeyPath
    std::string JwtIssuer;         // empty: not checked
    std::string JwtAudience;       // empty: not checked
    std::string JwtScope;          // empty: not checked
    std::string RateLimit;         // "20/s", "600/m"; empty: no limit
    int RateBurst = 0;             // 0: one second's worth of the rate, at least 1
    bool TrustUnixSocket = false;  // callers on the Unix socket need no credentials
  } Auth;
};

// The process-wide record. Written only by Initialize (and by tests before they start
// any thread), read directly by everyone else.
extern ConfigRecord Config;

// Loads Config from defaults, the configuration files and the environment. On failure
// writes "panic: Unable to read configurations" to standard error and exits with status 2.
void Initialize();

}  // namespace tidewell::config
