// The queue intake's group membership and lag, read from librdkafka's statistics.
#pragma once

#include <librdkafka/rdkafka.h>

#include <string_view>

#include "pkg/metrics/metrics.hpp"

namespace tidewell::metrics {

// With recording on, asks for statistics once a second on the consumer's configuration and
// feeds them to KafkaGroup. The callback runs inside the consumer poll. Does nothing when
// recording is off, so the consumer's configuration stays as it was.
void WatchConsumer(rd_kafka_conf_t* conf);

// The group state in one statistics document; nothing settled when it does not parse.
KafkaGroupState ParseKafkaStatistics(std::string_view json);

}  // namespace tidewell::metrics
