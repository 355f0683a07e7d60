#include "pkg/consumers/kafka_properties.hpp"

#include <memory>
#include <string_view>

namespace tidewell::consumers {
namespace {

// The intake's own: what it reads (brokers, group, offsets), when it commits, how it takes
// its partitions (one message at a time or in order per partition, leaving the group at
// once when stopped), and how the dead-letter producer stores a letter once and in time.
struct Protected {
  std::string_view name;
  std::string_view alias = {};  // librdkafka's other name for it
};
constexpr Protected kProtected[] = {
    {"bootstrap.servers", "metadata.broker.list"},
    {"group.id"},
    {"enable.auto.commit"},
    {"enable.auto.offset.store"},
    {"auto.offset.reset"},
    {"partition.assignment.strategy"},
    {"group.instance.id"},
    {"enable.partition.eof"},
    {"acks", "request.required.acks"},
    {"enable.idempotence"},
    {"message.timeout.ms", "delivery.timeout.ms"},
};

// The intake's property that `name` is, or is another name of; empty: none.
std::string_view protectedProperty(std::string_view name) {
  for (const Protected& p : kProtected)
    if (name == p.name || (!p.alias.empty() && name == p.alias)) return p.name;
  return {};
}

using ConfPtr = std::unique_ptr<rd_kafka_conf_t, decltype(&rd_kafka_conf_destroy)>;

ConfPtr newConf() { return ConfPtr(rd_kafka_conf_new(), &rd_kafka_conf_destroy); }

void discardLog(const rd_kafka_t*, int, const char*, const char*) {}

// Creates a client of the type with the properties and no brokers, and drops it: creation
// is where librdkafka reads certificate files and checks SASL settings.
Status tryClient(rd_kafka_type_t type, const KafkaProperties& properties) {
  ConfPtr conf = newConf();
  if (auto applied = ApplyProperties(conf.get(), properties); !applied) return applied;
  char errstr[512] = "";
  if (type == RD_KAFKA_CONSUMER &&
      rd_kafka_conf_set(conf.get(), "group.id", "notifier", errstr, sizeof errstr) !=
          RD_KAFKA_CONF_OK)
    return Fail(errstr);
  // Quiet: without brokers librdkafka would warn about the missing bootstrap.servers.
  rd_kafka_conf_set_log_cb(conf.get(), &discardLog);
  rd_kafka_t* rk = rd_kafka_new(type, conf.get(), errstr, sizeof errstr);
  if (!rk) return Fail(errstr);
  conf.release();  // the handle owns it now
  if (type == RD_KAFKA_CONSUMER) {
    rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  } else {
    rd_kafka_destroy(rk);
  }
  return {};
}

}  // namespace

Status ApplyProperties(rd_kafka_conf_t* conf, const KafkaProperties& properties) {
  char errstr[512] = "";
  for (const auto& [name, value] : properties)
    if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK)
      return Fail(errstr);
  return {};
}

Status CheckProperties(const KafkaProperties& properties) {
  for (const auto& [name, value] : properties) {
    const std::string_view own = protectedProperty(name);
    if (own.empty()) continue;
    std::string why = own == name ? "" : " (it sets " + std::string(own) + ")";
    return Fail("Kafka property " + name + " cannot be set" + why +
                ": the queue intake sets it itself");
  }
  for (rd_kafka_type_t type : {RD_KAFKA_CONSUMER, RD_KAFKA_PRODUCER})
    if (auto tried = tryClient(type, properties); !tried)
      return Fail("Kafka properties refused: " + tried.error().message);
  return {};
}

}  // namespace tidewell::consumers
