// The queue intake's group membership and lag, read from librdkafka's statistics.
#pragma once

#include <librdkafka/rdkafka.h>

#include <string_view>

#include "pkg/metrics/metrics.hpp"

namespace tidewell::metrics {

// The group state in one statistics document; nothing settled when it does not parse.
KafkaGroupState ParseKafkaStatistics(std::string_view json);

}  // namespace tidewell::metrics
