// The metrics module in-process: what the recording calls show in the exposition, the
// listen address parser and the reading of librdkafka's statistics.
#include "pkg/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/metrics/kafka_statistics.hpp"
#include "pkg/metrics/operations_endpoint.hpp"

namespace tidewell::metrics {
namespace {

using namespace std::chrono_literals;

// Scans the exposition text for a line starting with the key and a space, so a name that is only a
// prefix of a longer one does not match. An absent series gives -1, which keeps it apart from a
// counter standing at 0.
double sample(const std::string& key) {
  std::istringstream lines(Exposition());
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(key + " ", 0) == 0) return std::stod(line.substr(key.size() + 1));
  return -1;
}

// The recording calls and Exposition() are free functions, so tests run in one process share their
// series. The expected values are absolute: a new test must use labels the others leave alone, or
// their counts shift.
class Recording : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Enable(); }
};

TEST_F(Recording, DeliveriesCountTheirOutcomeDurationAndTimeInFlight) {
  const std::string sms = R"({channel="sms",outcome="delivered",source="kafka"})";
  const std::string smsFailed = R"({channel="sms",outcome="failed",source="kafka"})";
  {
    // The inner scope matters: the gauge reads 1 while the object lives, and the checks after the
    // scope expect 0.
    Delivery delivery(Source::Kafka, Channel::Sms);
    EXPECT_EQ(sample(R"(tidewell_deliveries_in_flight{channel="sms"})"), 1);
    std::this_thread::sleep_for(30ms);
    delivery.Finished(true);
    // Contradicts the first outcome on purpose. Were it recorded, the failed count below would be
    // 2 instead of the 1 that the abandoned delivery adds.
    delivery.Finished(false);  // counted once
  }
  { Delivery abandoned(Source::Kafka, Channel::Sms); }  // left without an outcome: failed
  EXPECT_EQ(sample("tidewell_notifications_total" + sms), 1);
  EXPECT_EQ(sample("tidewell_notifications_total" + smsFailed), 1);
  EXPECT_EQ(sample(R"(tidewell_deliveries_in_flight{channel="sms"})"), 0);
  EXPECT_EQ(sample(R"(tidewell_delivery_duration_seconds_count{channel="sms"})"), 2);
  // The 30 ms delivery lies above the 25 ms bucket; the abandoned one below 5 ms.
  EXPECT_EQ(sample(R"(tidewell_delivery_duration_seconds_bucket{channel="sms",le="0.025"})"), 1);
  // Buckets are cumulative, so the 120 s one holds both deliveries, while the 25 ms one checked
  // before holds just the abandoned one.
  EXPECT_EQ(sample(R"(tidewell_delivery_duration_seconds_bucket{channel="sms",le="120"})"), 2);
  EXPECT_GE(sample(R"(tidewell_delivery_duration_seconds_sum{channel="sms"})"), 0.03);

  // A refusal without a channel is counted under channel="none" with outcome "invalid".
  NotificationRefused(Source::Rest, std::nullopt);
  DeliveryRetried(Channel::Email);
  EXPECT_EQ(
      sample(R"(tidewell_notifications_total{channel="none",outcome="invalid",source="rest"})"), 1);
  EXPECT_EQ(sample(R"(tidewell_delivery_retries_total{channel="email"})"), 1);
}

TEST_F(Recording, RequestsFromManyThreadsAreAllCounted) {
  // Threads with an odd index report HTTP/2 and the even ones HTTP/1.1, so either series must end
  // at 8 / 2 * 20000 = 80000. A lost update would leave a smaller number.
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) HttpRequestServed(Listener::Https, t % 2 == 1, 201);
    });
  // Joining first means the recording calls have returned before the exposition is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(sample(R"(tidewell_http_requests_total{code="201",listener="https",proto="1.1"})"),
            kThreads / 2 * kEach);
  EXPECT_EQ(sample(R"(tidewell_http_requests_total{code="201",listener="https",proto="2"})"),
            kThreads / 2 * kEach);
}

TEST(ListenAddress, AcceptedForms) {
  struct Case {
    std::string value, host;
    std::int64_t port;
  };
  // Brackets are stripped from an IPv6 host, an empty host is accepted as it stands, and ports 0
  // and 65535 are the two ends of the range.
  const Case cases[] = {{"127.0.0.1:9464", "127.0.0.1", 9464},
                        {"[::1]:9464", "::1", 9464},
                        {":9464", "", 9464},
                        {"localhost:0", "localhost", 0},
                        {"0.0.0.0:65535", "0.0.0.0", 65535}};
  for (const auto& c : cases) {
    auto parsed = ParseListenAddress(c.value);
    // Must be an ASSERT: the lines below dereference the result.
    ASSERT_TRUE(parsed) << c.value << ": " << parsed.error();
    EXPECT_EQ(parsed->host, c.host) << c.value;
    EXPECT_EQ(parsed->port, c.port) << c.value;
  }
  // A missing colon, a signed port, trailing characters after the digits and empty brackets are
  // refused, although a plain empty host, as in ":9464", is accepted.
  for (const char* refused : {"9464", "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1:80x", "[]:80"})
    EXPECT_FALSE(ParseListenAddress(refused)) << refused;
}

TEST(KafkaStatistics, GroupStateAndLag) {
  struct Case {
    const char* name;
    std::string json;
    bool settled;
    int assigned;
    // Pairs of partition and lag, compared in order.
    std::vector<std::pair<std::int32_t, std::int64_t>> lag;
  };
  // A fragment without outer braces, so that a case can append its topics to it.
  const std::string steady =
      R"("cgrp":{"state":"up","join_state":"steady","rebalance_cnt":1,"assignment_size":2})";
  // In the last case partition 0 lags by 10 - 4 = 6. Partition 1 has the committed offset -1001
  // and is counted from its low offset: 5 - 2 = 3. Partitions 2 and -1 are not desired and leave
  // no entry.
  const Case cases[] = {
      {"not JSON", "nonsense", false, 0, {}},
      {"joining",
       R"({"cgrp":{"state":"up","join_state":"wait-join","rebalance_cnt":0}})",
       false,
       0,
       {}},
      {"settled with nothing assigned",
       R"({"cgrp":{"state":"up","join_state":"steady","rebalance_cnt":1,"assignment_size":0}})",
       true,
       0,
       {}},
      {"lag of the assigned partitions only",
       "{" + steady + R"(,"topics":{"notify":{"partitions":{
          "0":{"desired":true,"hi_offset":10,"lo_offset":0,"committed_offset":4},
          "1":{"desired":true,"hi_offset":5,"lo_offset":2,"committed_offset":-1001},
          "2":{"desired":false,"hi_offset":9,"lo_offset":0,"committed_offset":1},
          "-1":{"desired":false,"hi_offset":-1,"lo_offset":-1,"committed_offset":-1001}}}}})",
       true,
       2,
       {{0, 6}, {1, 3}}},
  };
  for (const auto& c : cases) {
    KafkaGroupState state = ParseKafkaStatistics(c.json);
    EXPECT_EQ(state.settled, c.settled) << c.name;
    EXPECT_EQ(state.assignedPartitions, c.assigned) << c.name;
    EXPECT_EQ(state.lag, c.lag) << c.name;
  }
}

}  // namespace
}  // namespace tidewell::metrics
