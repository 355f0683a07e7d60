/*
 * Turns one librdkafka statistics document into a KafkaGroupState, reading the consumer group
 * first, then the brokers, then the topics. The group block has to come before the brokers, since
 * a coordinator connection can only lower the coordinatorUp that the group block set. A missing
 * block or a value of the wrong type leaves the defaults in place or skips that entry, so a
 * partial document still gives a partial state.
 */
#include "pkg/metrics/kafka_statistics.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>

namespace tidewell::metrics {
namespace {

std::int64_t integer(const boost::json::object& o, std::string_view key, std::int64_t fallback) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return fallback;
  if (v->is_int64()) return v->as_int64();
  // The parser picks uint64 only for numbers above the int64 maximum, so this cast wraps them to a
  // negative value, which the offset checks below treat as absent.
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  return fallback;
}

std::string_view text(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

}  // namespace

KafkaGroupState ParseKafkaStatistics(std::string_view json) {
  KafkaGroupState state;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(json, ec);
  if (ec || !doc.is_object()) return state;
  const boost::json::object& root = doc.as_object();
  if (const auto* cgrp = root.if_contains("cgrp"); cgrp && cgrp->is_object()) {
    const auto& group = cgrp->as_object();
    state.assignedPartitions = static_cast<int>(integer(group, "assignment_size", 0));
    // "steady" after a completed rebalance, whatever share it gave this member.
    state.settled = text(group, "state") == "up" && text(group, "join_state") == "steady" &&
                    integer(group, "rebalance_cnt", 0) > 0;
    state.coordinatorUp = text(group, "state") == "up";
  }
  if (const auto* brokers = root.if_contains("brokers"); brokers && brokers->is_object()) {
    for (const auto& [name, broker] : brokers->as_object()) {
      if (!broker.is_object()) continue;
      const bool up = text(broker.as_object(), "state") == "UP";
      // The coordinator's own connection, as librdkafka keeps it beside the brokers'.
      if (name.starts_with("GroupCoordinator")) {
        // Without such an entry the group's own state stands alone. This connection does not count
        // towards brokersUp.
        state.coordinatorUp = state.coordinatorUp && up;
      } else if (up) {
        state.brokersUp = true;
      }
    }
  }
  const auto* topics = root.if_contains("topics");
  if (topics == nullptr || !topics->is_object()) return state;
  for (const auto& [name, topic] : topics->as_object()) {
    const auto* partitions =
        topic.is_object() ? topic.as_object().if_contains("partitions") : nullptr;
    if (partitions == nullptr || !partitions->is_object()) continue;
    for (const auto& [key, value] : partitions->as_object()) {
      if (!value.is_object()) continue;
      const auto& p = value.as_object();
      const auto* desired = p.if_contains("desired");
      if (desired == nullptr || !desired->is_bool() || !desired->as_bool()) continue;
      // A key that is not a number leaves -1 here, and a key of "-1" parses to it; both are
      // skipped below.
      std::int32_t partition = -1;
      std::from_chars(key.data(), key.data() + key.size(), partition);
      if (partition < 0) continue;
      const std::int64_t high = integer(p, "hi_offset", -1);
      std::int64_t committed = integer(p, "committed_offset", -1);
      // Nothing committed yet: everything still in the log is ahead of the group.
      if (committed < 0) committed = integer(p, "lo_offset", -1);
      if (high < 0 || committed < 0) continue;
      // With high 120 and committed 100 the lag is 20. A committed offset past the high one, say
      // 130, gives 0 rather than -10.
      state.lag.emplace_back(partition, high > committed ? high - committed : 0);
    }
  }
  return state;
}

}  // namespace tidewell::metrics
