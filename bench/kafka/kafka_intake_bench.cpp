// Messages per second through the notify intake, against a minimal librdkafka loop that
// only polls and commits each message synchronously, on the same mock cluster and the same
// number of messages per topic.
//
//   kafka_intake_bench [MESSAGES [ROUNDS]]     (defaults 5000 and 3)
//   kafka_intake_bench --in-flight             only the last part below
//
// Runs, each on a fresh topic: ROUNDS pairs of the reference loop and the intake with
// delivery off, then one pair of the reference and the intake delivering every message by
// SMS to a loopback gateway stand-in; then the intake with kafka.maxInFlight 1, 64 and 256
// against a gateway that answers each SMS after 100 ms, beside its ceiling of maxInFlight
// messages per 100 ms. Timing starts at the first message and ends after the last commit,
// so joining the group is not counted.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "pkg/consumers/notify_consumer.hpp"
#include "platform/log/log.hpp"
#include "support/gateway_stub.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Same group settings for every contender: the default session would make each new
// member wait ~44 s for the one that left before it.
const std::vector<std::pair<std::string, std::string>> kGroupTuning = {
    {"session.timeout.ms", "3000"}, {"heartbeat.interval.ms", "500"}};

void set(rd_kafka_conf_t* conf, const char* name, const char* value) {
  char errstr[256];
  if (rd_kafka_conf_set(conf, name, value, errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
    throw std::runtime_error(errstr);
  }
}

class Cluster {
 public:
  Cluster() {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    set(conf, "test.mock.num.brokers", "1");
    set(conf, "linger.ms", "5");
    producer_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    if (!producer_) throw std::runtime_error(errstr);
    cluster_ = rd_kafka_handle_mock_cluster(producer_);
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(cluster_);
  }
  ~Cluster() { rd_kafka_destroy(producer_); }

  const std::string& Bootstraps() const { return bootstraps_; }

  void Fill(const std::string& topic, int count, const std::string& value) {
    rd_kafka_mock_topic_create(cluster_, topic.c_str(), 1, 1);
    for (int i = 0; i < count; ++i) {
      for (;;) {
        rd_kafka_resp_err_t err = rd_kafka_producev(
            producer_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(0),
            RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
            RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()), RD_KAFKA_V_END);
        if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
          rd_kafka_poll(producer_, 10);
          continue;
        }
        if (err) throw std::runtime_error(rd_kafka_err2str(err));
        break;
      }
    }
    if (rd_kafka_flush(producer_, 60000)) throw std::runtime_error("produce timed out");
  }

 private:
  rd_kafka_t* producer_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  std::string bootstraps_;
};

struct Result {
  int messages = 0;
  double seconds = 0;
  double Rate() const { return seconds > 0 ? messages / seconds : 0; }
};

// The reference: poll, commit offset+1 synchronously, nothing else.
Result referenceLoop(const std::string& bootstraps, const std::string& topic, int count) {
  char errstr[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  set(conf, "bootstrap.servers", bootstraps.c_str());
  set(conf, "group.id", "notifier");
  set(conf, "auto.offset.reset", "earliest");
  set(conf, "enable.auto.commit", "false");
  for (const auto& [name, value] : kGroupTuning) set(conf, name.c_str(), value.c_str());
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (!rk) throw std::runtime_error(errstr);
  rd_kafka_poll_set_consumer(rk);
  rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(topics, topic.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_subscribe(rk, topics);
  rd_kafka_topic_partition_list_destroy(topics);

  Result result;
  Clock::time_point start;
  auto giveUp = Clock::now() + std::chrono::seconds(120);
  while (result.messages < count && Clock::now() < giveUp) {
    rd_kafka_message_t* msg = rd_kafka_consumer_poll(rk, 100);
    if (!msg) continue;
    if (!msg->err) {
      if (result.messages == 0) start = Clock::now();
      rd_kafka_topic_partition_list_t* offsets = rd_kafka_topic_partition_list_new(1);
      rd_kafka_topic_partition_list_add(offsets, rd_kafka_topic_name(msg->rkt), msg->partition)
          ->offset = msg->offset + 1;
      rd_kafka_commit(rk, offsets, 0);
      rd_kafka_topic_partition_list_destroy(offsets);
      ++result.messages;
    }
    rd_kafka_message_destroy(msg);
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return result;
}

Result intake(const std::string& bootstraps, const std::string& topic, int count,
              int maxInFlight = 1) {
  std::atomic<int> seen{0};
  Clock::time_point start;
  tidewell::consumers::IntakeOptions options;
  options.bootstrapServers = bootstraps;
  options.topic = topic;
  options.output = [&](std::string_view line) {
    if (line.starts_with("Message on") && seen++ == 0) start = Clock::now();
  };
  options.pollTimeoutMs = 100;
  options.maxMessages = count;
  options.maxInFlight = maxInFlight;
  options.extraProperties = kGroupTuning;
  Result result;
  result.messages = static_cast<int>(tidewell::consumers::RunIntake(options));
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

void report(const char* name, const Result& r, const Result* reference) {
  std::printf("%-34s %7d msgs %8.3f s %10.0f msg/s", name, r.messages, r.seconds, r.Rate());
  if (reference) std::printf("   %.2f of reference", r.Rate() / reference->Rate());
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

// Deliveries in flight against a gateway that answers after 100 ms: one instance's rate for
// kafka.maxInFlight 1, 64 and 256, beside the ceiling of maxInFlight per 100 ms.
void inFlightRuns(Cluster& cluster, const std::string& sms,
                  const std::function<std::string(const std::string&, int)>& fresh) {
  tidewell::testing::GatewayStub gateway;
  gateway.SetReply({.status = 200,
                    .headers = {},
                    .body = R"({"a":"SUCCESSFUL"})",
                    .delay = std::chrono::milliseconds(100)});
  tidewell::config::Config.SmsAPI.Enable = true;
  tidewell::config::Config.SmsAPI.URL = gateway.Url("/api/v2/sendsms");
  tidewell::config::Config.SmsAPI.AuthKey = "bench";
  tidewell::config::Config.SmsAPI.RequestTemplate =
      R"({"mobiles":"{{.to}}","message":"{{.message}}"})";
  std::printf("gateway answering after 100 ms (goal: 0.80 of the ceiling, up to 2500 msg/s)\n");
  for (int maxInFlight : {1, 64, 256}) {
    const double ceiling = maxInFlight / 0.1;
    // About four seconds of work at the ceiling, at least 30 messages.
    const int count = std::max(30, static_cast<int>(ceiling * 4));
    Result r = intake(cluster.Bootstraps(), fresh("inflight", count), count, maxInFlight);
    char name[64];
    std::snprintf(name, sizeof name, "  maxInFlight %d", maxInFlight);
    std::printf("%-34s %7d msgs %8.3f s %10.0f msg/s   ceiling %6.0f   %.2f of it\n", name,
                r.messages, r.seconds, r.Rate(), ceiling, r.Rate() / ceiling);
    std::fflush(stdout);
  }
  std::printf("gateway requests: %zu\n", gateway.RequestCount());
}

int main(int argc, char** argv) {
  const bool inFlightOnly = argc == 2 && std::string_view(argv[1]) == "--in-flight";
  const int count = argc > 1 && !inFlightOnly ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (count <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [MESSAGES [ROUNDS]] | --in-flight\n", argv[0]);
    return 1;
  }
  // The per-message log lines ("SMS notifier disabled", "SMS request ...") would measure
  // the terminal; they are counted and dropped.
  std::atomic<long> logLines{0};
  tidewell::log::SetSinkForTesting([&](std::string_view) { ++logLines; });

  Cluster cluster;
  const std::string sms = R"({"recipient":"tel:919876543210","message":"Hello"})";
  // A fresh topic per run; the pause lets the group settle after the previous member left,
  // so that no rebalance falls into the next run.
  auto fresh = [&](const std::string& name, int messages) {
    static int n = 0;
    std::string topic = "bench." + name + "." + std::to_string(n++);
    cluster.Fill(topic, messages, sms);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return topic;
  };
  if (inFlightOnly) {
    inFlightRuns(cluster, sms, fresh);
    return 0;
  }

  // Rounds alternate the order of the two contenders, so that a busy machine hurts both.
  std::vector<double> ratios;
  tidewell::config::Config.SmsAPI.Enable = false;
  for (int round = 0; round < rounds; ++round) {
    Result reference, off;
    if (round % 2 == 0) {
      reference = referenceLoop(cluster.Bootstraps(), fresh("reference", count), count);
      off = intake(cluster.Bootstraps(), fresh("off", count), count);
    } else {
      off = intake(cluster.Bootstraps(), fresh("off", count), count);
      reference = referenceLoop(cluster.Bootstraps(), fresh("reference", count), count);
    }
    std::printf("round %d\n", round + 1);
    report("  poll + synchronous commit", reference, nullptr);
    report("  intake, delivery off", off, &reference);
    ratios.push_back(off.Rate() / reference.Rate());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio, delivery off: %.2f (goal 0.90)\n", ratios[ratios.size() / 2]);

  {
    tidewell::testing::GatewayStub gateway;
    gateway.SetReply({.status = 200, .headers = {}, .body = R"({"a":"SUCCESSFUL"})"});
    tidewell::config::Config.SmsAPI.Enable = true;
    tidewell::config::Config.SmsAPI.URL = gateway.Url("/api/v2/sendsms");
    tidewell::config::Config.SmsAPI.AuthKey = "bench";
    tidewell::config::Config.SmsAPI.RequestTemplate =
        R"({"mobiles":"{{.to}}","message":"{{.message}}"})";
    Result reference = referenceLoop(cluster.Bootstraps(), fresh("reference", count), count);
    Result delivered = intake(cluster.Bootstraps(), fresh("gateway", count), count);
    report("poll + synchronous commit", reference, nullptr);
    report("intake, SMS to loopback gateway", delivered, &reference);
    std::printf("gateway requests: %zu, log lines dropped: %ld\n", gateway.RequestCount(),
                logLines.load());
  }
  inFlightRuns(cluster, sms, fresh);
  return 0;
}
