/*
 * Stores given-up messages in the dead-letter topic, one at a time and synchronously. Keep repeats
 * produceOnce with waits in between; produceOnce queues the message and blocks until onDelivery
 * has filled in the Acknowledgement on its stack. The handle rk_ is dropped when a report may
 * still be outstanding or the producer has failed fatally, and the next try builds a new one from
 * the stored settings. Nothing locks rk_, so a producer must be used by one thread at a time.
 */
#include "pkg/consumers/dead_letters.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "pkg/services/delivery_retry.hpp"
#include "platform/flags/values.hpp"
#include "platform/log/log.hpp"

namespace tidewell::consumers {
namespace {

constexpr const char* kErrorHeader = "tidewell-error";
constexpr const char* kSourceHeader = "tidewell-source";
// Shortest wait between produce tries, should the backoff be set to 0.
constexpr auto kMinimumWait = std::chrono::milliseconds(10);

// The outcome of one produce, filled by the delivery report.
struct Acknowledgement {
  bool reported = false;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
};

// Runs inside the flush or poll call of the producing thread, so the Acknowledgement needs no
// lock. `_private` is the pointer passed as RD_KAFKA_V_OPAQUE.
void onDelivery(rd_kafka_t*, const rd_kafka_message_t* msg, void*) {
  auto* ack = static_cast<Acknowledgement*>(msg->_private);
  ack->reported = true;
  ack->err = msg->err;
}

rd_kafka_t* newProducer(const std::string& bootstrapServers, int timeoutMs,
                        const KafkaProperties& operatorProperties) {
  char errstr[256] = "";
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The operator's properties go in first, so that the ones set below replace any of the same
  // name.
  if (auto applied = ApplyProperties(conf, operatorProperties); !applied) {
    log::Error(applied.error().message);
    rd_kafka_conf_destroy(conf);
    return nullptr;
  }
  const std::string timeout = std::to_string(timeoutMs);
  const std::pair<const char*, const char*> properties[] = {
      {"bootstrap.servers", bootstrapServers.c_str()},
      {"acks", "all"},
      {"enable.idempotence", "true"},
      {"message.timeout.ms", timeout.c_str()},
      {"linger.ms", "0"},
      // A dead letter is as large as the message read, which the cluster has already taken;
      // librdkafka's own 1 MB default would refuse a larger one for ever, holding its
      // partition. The broker judges the size instead.
      {"message.max.bytes", "1000000000"},
  };
  for (const auto& [name, value] : properties) {
    if (rd_kafka_conf_set(conf, name, value, errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      log::Error(errstr);
      rd_kafka_conf_destroy(conf);
      return nullptr;
    }
  }
  rd_kafka_conf_set_dr_msg_cb(conf, &onDelivery);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) {
    log::Error(errstr);
    // rd_kafka_new takes over `conf` only when it succeeds; after a failure it must still be freed
    // here.
    rd_kafka_conf_destroy(conf);
  }
  return rk;
}

}  // namespace

std::unique_ptr<DeadLetterProducer> DeadLetterProducer::Create(const std::string& bootstrapServers,
                                                               std::string topic, int timeoutMs,
                                                               KafkaProperties properties) {
  rd_kafka_t* rk = newProducer(bootstrapServers, timeoutMs, properties);
  if (!rk) return nullptr;
  return std::unique_ptr<DeadLetterProducer>(new DeadLetterProducer(
      rk, std::move(topic), bootstrapServers, timeoutMs, std::move(properties)));
}

DeadLetterProducer::DeadLetterProducer(rd_kafka_t* rk, std::string topic,
                                       std::string bootstrapServers, int timeoutMs,
                                       KafkaProperties properties)
    : rk_(rk),
      topic_(std::move(topic)),
      bootstrapServers_(std::move(bootstrapServers)),
      timeoutMs_(timeoutMs),
      properties_(std::move(properties)) {}

DeadLetterProducer::~DeadLetterProducer() {
  if (rk_) {
    rd_kafka_flush(rk_, timeoutMs_);
    rd_kafka_destroy(rk_);
  }
}

Status DeadLetterProducer::produceOnce(const DeadLetter& letter) {
  // An earlier try may have dropped the handle. If it cannot be rebuilt now, this try fails and
  // Keep waits before the next one.
  if (!rk_) {
    rk_ = newProducer(bootstrapServers_, timeoutMs_, properties_);
    if (!rk_) return Fail("cannot create the dead-letter producer");
  }
  Acknowledgement ack;
  // The cast only satisfies the C interface: RD_KAFKA_MSG_F_COPY makes the library copy the bytes.
  // An absent key or value is passed as a null pointer, while an empty one has a valid pointer and
  // size 0, so the two stay distinct in the topic.
  void* key = letter.key ? const_cast<char*>(letter.key->data()) : nullptr;
  const std::size_t keySize = letter.key ? letter.key->size() : 0;
  void* value = letter.value ? const_cast<char*>(letter.value->data()) : nullptr;
  const std::size_t valueSize = letter.value ? letter.value->size() : 0;
  rd_kafka_resp_err_t err = rd_kafka_producev(
      rk_, RD_KAFKA_V_TOPIC(topic_.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
      RD_KAFKA_V_KEY(key, keySize), RD_KAFKA_V_VALUE(value, valueSize),
      RD_KAFKA_V_HEADER(kErrorHeader, letter.error.data(),
                        static_cast<ssize_t>(letter.error.size())),
      RD_KAFKA_V_HEADER(kSourceHeader, letter.position.data(),
                        static_cast<ssize_t>(letter.position.size())),
      RD_KAFKA_V_OPAQUE(&ack), RD_KAFKA_V_END);
  // An error here means that the message was not queued, so no report will follow and `ack` may go
  // out of scope.
  if (err) return Fail(rd_kafka_err2str(err));
  // The delivery report comes within message.timeout.ms; the flush serves it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_) +
                     std::chrono::seconds(5);
  while (!ack.reported && std::chrono::steady_clock::now() < until) rd_kafka_flush(rk_, 100);
  if (!ack.reported) {
    // The report still points at `ack`: drop the handle with the message in it.
    rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_poll(rk_, 0);
    // The purge turns the waiting message into a failed report, which the poll normally delivers,
    // and then the handle can stay. If not, it is destroyed while `ack` still exists, since a
    // later callback would write into a dead stack frame.
    if (!ack.reported) {
      rd_kafka_destroy(rk_);
      rk_ = nullptr;
    }
    return Fail("no acknowledgement from the broker");
  }
  if (ack.err == RD_KAFKA_RESP_ERR_NO_ERROR) return {};
  std::string text = rd_kafka_err2str(ack.err);
  char fatal[512] = "";
  // Other errors leave the handle usable, and the next try goes through it again.
  if (rd_kafka_fatal_error(rk_, fatal, sizeof fatal)) {
    // An idempotent producer that hit a fatal error produces nothing more: start anew.
    text = std::string("Fatal error: ") + fatal;
    rd_kafka_destroy(rk_);
    rk_ = nullptr;
  }
  return Fail(std::move(text));
}

// There is no limit on tries: the loop ends with an acknowledgement or when `giveUp` says so. The
// first produce happens without asking `giveUp`, so even during a stop a letter gets one try.
bool DeadLetterProducer::Keep(const DeadLetter& letter, const std::function<bool()>& giveUp) {
  const services::RetryPolicy policy = services::RetryPolicy::Configured();
  for (int attempt = 1;; ++attempt) {
    Status produced = produceOnce(letter);
    if (produced) {
      log::Warnf("Dead-lettered %s to %s: %s", letter.position, topic_, letter.error);
      return true;
    }
    auto wait =
        std::max<std::chrono::nanoseconds>(policy.WaitBefore(attempt, std::nullopt), kMinimumWait);
    log::Errorf("Error in dead-lettering %s to %s, trying again in %s: %s", letter.position, topic_,
                platform::flags::FormatDuration(wait), produced.error().message);
    const auto until = std::chrono::steady_clock::now() + wait;
    // Sleeps at most 50 ms at a time so that a stop is noticed soon: a wait of 120 ms is slept as
    // roughly 50, 50 and 20.
    while (std::chrono::steady_clock::now() < until) {
      if (giveUp()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
          until - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
    }
    // The loop asks before each sleep, so a stop during the last slice is caught here, ahead of
    // another produce that could block for the whole timeout.
    if (giveUp()) return false;
  }
}

}  // namespace tidewell::consumers
