// The configuration record of the service: filled once by Initialize at start-up,
// read without locks afterwards.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewell::config {

// A further SMS gateway, tried after the primary; an absent key or template is the primary's.
struct SmsGateway {
  std::string URL;
  std::optional<std::string> AuthKey;  // secret: never logged
  std::optional<std::string> RequestTemplate;
  std::string RateLimit;  // e.g. "50/s"; empty: not paced
  bool operator==(const SmsGateway&) const = default;
};

// A further SMTP server, tried after the primary with the same login.
struct SmtpServer {
  std::string Host;
  std::string Port;
  bool operator==(const SmtpServer&) const = default;
};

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
    // librdkafka properties (TLS, SASL, ...) for the intake's consumer and dead-letter
    // producer; empty: librdkafka's defaults.
    std::map<std::string, std::string> Properties;
    // How long the intake may go without an assignment or group coordinator before it
    // re-creates its consumer; 0: never.
    std::chrono::nanoseconds RecoverAfter{std::chrono::seconds(60)};
    // The record key, not only the idempotency-key header, names a message's idempotency key.
    bool KeyIsIdempotencyKey = false;
  } Kafka;
  struct {
    std::string URL;
    std::string AuthKey;  // secret: never logged
    bool Enable = false;
    std::string RequestTemplate;
    std::vector<SmsGateway> Fallbacks;                           // in the order they are tried
    std::string RateLimit;                                       // e.g. "50/s"; empty: not paced
    std::chrono::nanoseconds RateWait{std::chrono::seconds(5)};  // longest wait for the rate
  } SmsAPI;
  struct {
    std::string FromAddress;
    std::string Password;  // secret: never logged
    bool Enable = false;
    std::string Host;  // SMTP submission server
    std::string Port;
    std::vector<SmtpServer> Fallbacks;  // in the order they are tried
  } EmailSMTP;
  struct {
    // Further attempts after a passing failure; 0 tries each delivery once.
    int Retries = 0;
    std::chrono::nanoseconds RetryBackoff{std::chrono::seconds(1)};  // before the first retry
    std::chrono::nanoseconds RetryBackoffMax{std::chrono::seconds(30)};
    // Consecutive passing failures that take a peer out of use; 0: never.
    int BreakerFailures = 0;
    std::chrono::nanoseconds BreakerCooldown{std::chrono::seconds(30)};
  } Delivery;
  bool TrackNotifications = false;
  // Numbers the sent-message log keeps; the one stored longest ago goes first.
  int TrackNotificationsMax = 10000;
  struct {
    std::string Listen;  // "host:port" of the operations endpoint; empty: none
  } Metrics;
  struct {
    // Where the docs page takes its scripts and styles: "cdn" or "embedded" (served by
    // the service itself).
    std::string Assets;
  } Docs;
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
  struct {
    bool Enable = false;  // requests and messages with an idempotency key are delivered once
    std::chrono::nanoseconds Window{std::chrono::hours(24)};  // how long a delivered key is kept
    int MaxKeys = 1'000'000;  // bound of the in-process store; the oldest keys go first
    std::string Redis;  // redis://host:port/db of a shared store (secret: may hold a password)
    std::string RedisPassword;  // secret: never logged
    std::string RedisCaFile;    // rediss://: PEM roots to verify Redis by; empty: the system's
    std::string OnStoreError;   // "refuse" or "deliver" when the shared store cannot answer
  } Idempotency;
};

// The process-wide record. Written only by Initialize (and by tests before they start
// any thread), read directly by everyone else.
extern ConfigRecord Config;

// Whether the value of this librdkafka property is a secret (a password, a key), shown
// as "xxxxx" wherever the configuration is printed.
bool SecretKafkaProperty(std::string_view name);

// Loads Config from defaults, the configuration files and the environment. On failure
// writes "panic: Unable to read configurations" to standard error and exits with status 2.
void Initialize();

}  // namespace tidewell::config
