// The operator's librdkafka properties (kafka.properties) on the intake's consumer and
// dead-letter producer: everything librdkafka offers (TLS, SASL, timeouts, ...) except the
// properties the intake's guarantees rest on, which it sets itself.
#pragma once

#include <librdkafka/rdkafka.h>

#include <map>
#include <string>

#include "platform/error/error.hpp"

namespace tidewell::consumers {

using KafkaProperties = std::map<std::string, std::string>;

// Sets the properties on `conf`, in name order. On the first one librdkafka refuses, fails
// with librdkafka's own message; `conf` then holds those set before it.
Status ApplyProperties(rd_kafka_conf_t* conf, const KafkaProperties& properties);

// The start-up check: refuses a property that would change one the intake relies on
// (group.id, bootstrap.servers, commits, offsets, rebalancing, the dead-letter producer's
// acknowledgements), under either of librdkafka's names for it, naming it; then lets
// librdkafka judge the rest by creating a consumer and a producer with them, connected to
// nothing, and fails with librdkafka's message.
Status CheckProperties(const KafkaProperties& properties);

}  // namespace tidewell::consumers
