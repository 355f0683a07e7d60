// Concurrent deliveries (maxInFlight > 1), rebalancing, the clean stop and scale-out over
// several instances, against librdkafka's mock cluster and a gateway stand-in on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "pkg/consumers/intake_harness.hpp"
#include "pkg/consumers/kafka_fixture.hpp"
#include "pkg/consumers/notify_consumer.hpp"
#include "pkg/consumers/partition_offsets.hpp"
#include "platform/log/log.hpp"
#include "support/gateway_stub.hpp"

namespace tidewell::consumers {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::IntakeThread;
using testing::MockKafka;
using testing::SmsText;
using testing::WaitFor;
using tidewell::testing::GatewayStub;
using tidewell::testing::RecordedRequest;
using tidewell::testing::StubReply;
using Clock = std::chrono::steady_clock;

TEST(PartitionOffsets, CommitsThePrefixOfEndedMessages) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> read;
    std::vector<std::int64_t> ended;
    std::vector<std::optional<std::int64_t>> commits;  // after each end
  };
  const std::optional<std::int64_t> none;
  const Case cases[] = {
      {"in order", {0, 1, 2}, {0, 1, 2}, {1, 2, 3}},
      {"the first ends last", {0, 1, 2}, {1, 2, 0}, {none, none, 3}},
      {"a gap in the middle", {5, 6, 7, 8}, {5, 7, 8, 6}, {6, none, none, 9}},
      {"ended twice or never read", {0, 1}, {1, 1, 3, 0}, {none, none, none, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionOffsets offsets;
    for (auto o : c.read) offsets.Read(o);
    EXPECT_EQ(offsets.InFlight(), c.read.size());
    std::vector<std::optional<std::int64_t>> commits;
    for (auto o : c.ended) commits.push_back(offsets.Ended(o));
    EXPECT_EQ(commits, c.commits);
    EXPECT_EQ(offsets.InFlight(), 0u);
  }
}

// A gateway whose answer for each SMS text comes after a delay chosen by the test; it
// records when each text was first answered (at the earliest: arrival plus delay).
class SlowGateway {
 public:
  explicit SlowGateway(std::function<std::chrono::milliseconds(const std::string&)> delayOf)
      : delayOf_(std::move(delayOf)) {
    stub.SetHandler([this](const RecordedRequest& request) {
      std::string text = SmsText(request.body);
      auto delay = delayOf_(text);
      std::lock_guard lock(mutex_);
      answered_.emplace(text, Clock::now() + delay);  // keeps the first
      ++count_[text];
      arrivals_[text].push_back(Clock::now());
      return StubReply{.status = 200, .body = R"({"a":"SUCCESSFUL"})", .delay = delay};
    });
  }
  std::map<std::string, int> Counts() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::map<std::string, Clock::time_point> Answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  std::map<std::string, std::vector<Clock::time_point>> Arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

  GatewayStub stub;

 private:
  std::function<std::chrono::milliseconds(const std::string&)> delayOf_;
  mutable std::mutex mutex_;
  std::map<std::string, Clock::time_point> answered_;
  std::map<std::string, int> count_;
  std::map<std::string, std::vector<Clock::time_point>> arrivals_;
};

using ConcurrentIntake = testing::MockClusterSuite;

// The slow first message does not hold up the later ones, but their commit waits for it;
// then one commit covers all three. The commit is read while the slow reply is provably
// still unsent (the gateway answers it 3 s after it came), and the test says so when the
// machine was too slow to read it in that window rather than passing without a check.
TEST_F(ConcurrentIntake, LaterMessagesOvertakeButCommitsWaitForTheEarliest) {
  const std::string topic = "overtake";
  kafka_->CreateTopic(topic);
  SlowGateway gateway([](const std::string& text) { return text == "slow" ? 3000ms : 0ms; });
  testing::UseGateway(gateway.stub.Url("/sms"));
  for (const char* text : {"slow", "a", "b"}) {
    kafka_->Produce(topic, std::string(R"({"recipient":"tel:1","message":")") + text + "\"}");
  }

  IntakeThread intake(kafka_->Bootstraps(), topic, std::nullopt, 4);
  ASSERT_TRUE(gateway.stub.WaitForRequests(3, 10s));
  std::this_thread::sleep_for(400ms);  // "a" and "b" have ended by now
  const std::int64_t committedMeanwhile = kafka_->Committed(topic);
  const auto readAt = Clock::now();
  ASSERT_LT(readAt, gateway.Answered().at("slow"))
      << "the commit was read after the slow reply went out: nothing shown";
  EXPECT_LT(committedMeanwhile, 0) << "committed past a message still in flight";
  const auto answered = gateway.Answered();
  EXPECT_LT(answered.at("a"), answered.at("slow"));
  EXPECT_LT(answered.at("b"), answered.at("slow"));
  ASSERT_TRUE(WaitFor([&] { return kafka_->Committed(topic) == 3; }, 10s))
      << kafka_->Committed(topic);
  auto out = intake.out.Snapshot();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].starts_with("Message on overtake[0]@0: ")) << out[0];
  EXPECT_TRUE(out[2].starts_with("Message on overtake[0]@2: ")) << out[2];
  EXPECT_EQ(gateway.Counts(), (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"slow", 1}}));
}

// With N deliveries running, nothing more is read until one ends.
TEST_F(ConcurrentIntake, ReadsNoMoreWhileTheLimitIsInFlight) {
  const std::string topic = "pressure";
  kafka_->CreateTopic(topic);
  SlowGateway gateway([](const std::string&) { return 1000ms; });
  testing::UseGateway(gateway.stub.Url("/sms"));
  for (int i = 0; i < 5; ++i) {
    kafka_->Produce(topic, R"({"recipient":"tel:1","message":"m)" + std::to_string(i) + "\"}");
  }
  IntakeThread intake(kafka_->Bootstraps(), topic, std::nullopt, 2);
  ASSERT_TRUE(gateway.stub.WaitForRequests(2, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(gateway.stub.RequestCount(), 2u);
  EXPECT_EQ(intake.out.Size(), 2u);
  ASSERT_TRUE(WaitFor([&] { return kafka_->Committed(topic) == 5; }, 15s));
  EXPECT_EQ(gateway.stub.RequestCount(), 5u);
}

// A paced gateway slows the intake to its rate: it reads no more while deliveries wait for
// their turn, so even with room for 32 in flight (32 turns at 20/s would take longer than
// the 1 s a delivery may wait) none fails; every message is delivered once, and each commit
// covers only messages whose delivery has ended.
TEST_F(ConcurrentIntake, PacingSlowsTheIntakeWithoutFailingMessages) {
  const std::string topic = "paced";
  kafka_->CreateTopic(topic);
  SlowGateway gateway([](const std::string&) { return 0ms; });
  testing::UseGateway(gateway.stub.Url("/sms"));
  config::Config.SmsAPI.RateLimit = "20/s";
  config::Config.SmsAPI.RateWait = 1s;
  constexpr int kMessages = 40;
  for (int i = 0; i < kMessages; ++i) {
    kafka_->Produce(topic, R"({"recipient":"tel:1","message":"m)" + std::to_string(i) + "\"}");
  }
  IntakeThread intake(kafka_->Bootstraps(), topic, std::nullopt, 32);
  std::int64_t committed = 0;
  const auto deadline = Clock::now() + 20s;
  while (committed < kMessages && Clock::now() < deadline) {
    const std::int64_t now = std::max<std::int64_t>(kafka_->Committed(topic), 0);  // none yet: 0
    EXPECT_GE(now, committed) << "a commit went back";
    EXPECT_LE(now, static_cast<std::int64_t>(gateway.stub.RequestCount()))
        << "committed past a message not yet sent";
    committed = now;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(committed, kMessages);
  std::map<std::string, int> once;
  std::vector<Clock::time_point> arrivals;
  for (int i = 0; i < kMessages; ++i) once["m" + std::to_string(i)] = 1;
  EXPECT_EQ(gateway.Counts(), once);
  for (const auto& [text, times] : gateway.Arrivals())
    arrivals.insert(arrivals.end(), times.begin(), times.end());
  std::sort(arrivals.begin(), arrivals.end());
  // 40 sends at 20/s take at least 39 intervals of 50 ms.
  EXPECT_GE(arrivals.back() - arrivals.front(), 39 * 45ms);
  for (const auto& line : logs_.Snapshot())
    EXPECT_EQ(line.find("level=error"), std::string::npos) << line;
}

// A stop lets the deliveries in flight end and commits them; a grace period shorter than
// the deliveries ends the loop at its end, with nothing committed for them.
TEST_F(ConcurrentIntake, StopLetsDeliveriesInFlightEndWithinTheGracePeriod) {
  struct Case {
    int maxInFlight;
    int messages;
    std::chrono::milliseconds grace;
    bool committed;
  };
  const Case cases[] = {{1, 1, 10s, true}, {4, 3, 10s, true}, {4, 3, 200ms, false}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxInFlight) + " in flight, grace " +
                 std::to_string(c.grace.count()) + " ms");
    const std::string topic = "stop" + std::to_string(round++);
    kafka_->CreateTopic(topic);
    SlowGateway gateway([](const std::string&) { return 1500ms; });
    testing::UseGateway(gateway.stub.Url("/sms"));
    for (int i = 0; i < c.messages; ++i) {
      kafka_->Produce(topic, R"({"recipient":"tel:1","message":"m)" + std::to_string(i) + "\"}");
    }
    IntakeThread intake(kafka_->Bootstraps(), topic, std::nullopt, c.maxInFlight);
    ASSERT_TRUE(gateway.stub.WaitForRequests(c.messages, 10s));
    auto stopped = Clock::now();
    intake.Stop(c.grace);
    intake.Join();
    auto took = Clock::now() - stopped;
    if (c.committed) {
      EXPECT_EQ(kafka_->Committed(topic), c.messages);
      EXPECT_LT(took, 5s);
    } else {
      EXPECT_LT(kafka_->Committed(topic), 0);
      EXPECT_LT(took, 1200ms);
      std::this_thread::sleep_for(1500ms);  // the abandoned deliveries end before the gateway
    }
  }
}

// A member that joins takes partitions from one with deliveries in flight: the revocation
// waits for them, so the newcomer reads none of those messages before their delivery has
// ended, and nothing is lost. (Whether the newcomer reads them at all depends on the commit
// made before the revocation completes: brokers accept it, librdkafka's mock cluster refuses
// commits while members join, so here they are read again.)
TEST_F(ConcurrentIntake, RevokedPartitionsEndTheirDeliveriesBeforeTheyMove) {
  const std::string topic = "rebalance";
  kafka_->CreateTopic(topic, 2);
  SlowGateway gateway(
      [](const std::string& text) { return text.starts_with("slow") ? 4000ms : 0ms; });
  testing::UseGateway(gateway.stub.Url("/sms"));
  std::vector<std::string> texts;
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < 3; ++i) {
      texts.push_back("slow" + std::to_string(p) + "-" + std::to_string(i));
      kafka_->Produce(topic, R"({"recipient":"tel:1","message":")" + texts.back() + "\"}", p);
    }
  IntakeThread first(kafka_->Bootstraps(), topic, std::nullopt, 8);
  ASSERT_TRUE(gateway.stub.WaitForRequests(6, 15s));
  IntakeThread second(kafka_->Bootstraps(), topic, std::nullopt, 8);
  ASSERT_TRUE(WaitFor(
      [&] { return kafka_->Committed(topic, 0) == 3 && kafka_->Committed(topic, 1) == 3; }, 40s));

  auto answered = gateway.Answered();
  for (const auto& [text, arrivals] : gateway.Arrivals()) {
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
      EXPECT_GE(arrivals[i], answered[text]) << text << " was read again while in flight";
    }
  }
  auto counts = gateway.Counts();
  for (const auto& text : texts) EXPECT_GE(counts[text], 1) << text;
}

// The whole service: on SIGTERM it lets the deliveries in flight end within
// --graceful-timeout, commits them and ends with status 0; past that time it ends anyway.
TEST(ServiceStop, SigtermEndsInFlightDeliveriesAndCommitsThem) {
  SKIP_UNDER_THREAD_SANITIZER();
  struct Case {
    int maxInFlight;
    int messages;
    const char* grace;
    bool committed;
  };
  const Case cases[] = {{1, 1, "10s", true}, {8, 3, "10s", true}, {8, 3, "300ms", false}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxInFlight) + " in flight, grace " + c.grace);
    // A cluster of its own: the mock holds a group's assignment for 44 s after a member left.
    MockKafka kafka;
    const std::string topic = "service-stop" + std::to_string(round++);
    kafka.CreateTopic(topic);
    SlowGateway gateway([](const std::string&) { return 1500ms; });
    for (int i = 0; i < c.messages; ++i) {
      kafka.Produce(topic, R"({"recipient":"tel:1","message":"m)" + std::to_string(i) + "\"}");
    }
    ChildProcess service(
        {TIDEWELL_BINARY_DIR "/src/cmd/tidewell/tidewell", "--scheme=http", "--host=127.0.0.1",
         "--port=0", std::string("--graceful-timeout=") + c.grace},
        testing::ChildEnvironment(kafka.Bootstraps(), topic, gateway.stub.Url("/sms"),
                                  c.maxInFlight));
    ASSERT_TRUE(gateway.stub.WaitForRequests(c.messages, 20s));
    auto stopped = Clock::now();
    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExit(10s), 0);
    auto took = Clock::now() - stopped;
    EXPECT_EQ(service.out.Size(), static_cast<std::size_t>(c.messages));
    if (c.committed) {
      EXPECT_EQ(kafka.Committed(topic), c.messages);
      EXPECT_GT(took, 500ms);  // it waited for the deliveries
      EXPECT_LT(took, 5s);
    } else {
      EXPECT_LT(kafka.Committed(topic), 0);
      EXPECT_LT(took, 1200ms);
    }
  }
}

// The position of a "Message on" line: partition and value.
struct Position {
  int partition = -1;
  std::string value;
};
std::optional<Position> ParseMessageLine(const std::string& line) {
  static const std::regex form(R"(^Message on [^\[]+\[(\d+)\]@\d+: (.*)\n$)");
  std::smatch m;
  if (!std::regex_match(line, m, form)) return std::nullopt;
  return Position{std::stoi(m[1]), m[2]};
}

std::string Request(const std::string& text) {
  return R"({"recipient":"tel:1","message":")" + text + "\"}";
}

// Instances of the intake in child processes, all in the group "notifier" on one topic,
// with what they printed and what the topic and the commits hold.
class Group {
 public:
  Group(MockKafka& kafka, std::string topic, int partitions, int members, int sessionMs,
        const std::string& gatewayUrl)
      : kafka_(kafka), topic_(std::move(topic)), end_(partitions, 0) {
    kafka_.CreateTopic(topic_, partitions);
    for (int i = 0; i < members; ++i) {
      members_.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{TIDEWELL_BINARY_DIR "/tests/pkg/consumers/notify_intake_child",
                                   std::to_string(sessionMs)},
          testing::ChildEnvironment(kafka_.Bootstraps(), topic_, gatewayUrl)));
    }
  }

  ChildProcess& Member(int m) { return *members_[m]; }
  int Partitions() const { return static_cast<int>(end_.size()); }

  static std::string Text(const std::string& prefix, int partition, int i) {
    return prefix + "-" + std::to_string(partition) + "-" + std::to_string(i);
  }
  void Produce(const std::string& prefix, int partition, int i) {
    kafka_.Produce(topic_, Request(Text(prefix, partition, i)), partition);
    ++end_[partition];
  }
  // perPartition messages to every partition, round by round.
  void ProduceRound(const std::string& prefix, int perPartition) {
    for (int i = 0; i < perPartition; ++i)
      for (int p = 0; p < Partitions(); ++p) Produce(prefix, p, i);
  }
  bool CommittedToEnd() {
    for (int p = 0; p < Partitions(); ++p)
      if (kafka_.Committed(topic_, p) != end_[p]) return false;
    return true;
  }
  // Which members printed each message text.
  std::map<std::string, std::set<int>> Readers() const {
    std::map<std::string, std::set<int>> who;
    for (std::size_t m = 0; m < members_.size(); ++m)
      for (const auto& line : members_[m]->out.Snapshot())
        if (auto position = ParseMessageLine(line)) {
          std::string text = position->value;
          auto opening = text.find(R"("message":")");
          if (opening != std::string::npos) {
            text = text.substr(opening + 11, text.find('"', opening + 11) - opening - 11);
          }
          who[text].insert(static_cast<int>(m));
        }
    return who;
  }
  // Probes every partition until two rounds in a row find the same owners, one member per
  // partition and every member owning some; returns them (empty when that never happens).
  std::map<int, int> Settle() {
    std::map<int, int> previous;
    for (int round = 0; round < 20; ++round) {
      const std::string prefix = "probe" + std::to_string(round);
      ProduceRound(prefix, 1);
      if (!WaitFor([&] { return CommittedToEnd(); }, 30s)) return {};
      auto who = Readers();
      std::map<int, int> owner;
      std::set<int> owners;
      for (int p = 0; p < Partitions(); ++p) {
        const auto& seen = who[Text(prefix, p, 0)];
        if (seen.size() == 1) owner[p] = *seen.begin(), owners.insert(*seen.begin());
      }
      if (static_cast<int>(owner.size()) == Partitions() && owners.size() == members_.size() &&
          owner == previous)
        return owner;
      previous = owner;
    }
    return {};
  }

 private:
  MockKafka& kafka_;
  std::string topic_;
  std::vector<std::int64_t> end_;
  std::vector<std::unique_ptr<ChildProcess>> members_;
};

// Three instances share a topic of six partitions: each message is delivered exactly once
// while all are up; after one is killed mid-stream, its partitions move to the others, every
// message is delivered at least once and the commits reach the end of every partition.
TEST(ScaleOut, ThreeInstancesShareSixPartitionsAndSurviveASigkill) {
  SKIP_UNDER_THREAD_SANITIZER();
  MockKafka kafka;
  SlowGateway gateway([](const std::string&) { return 20ms; });
  Group group(kafka, "scale", 6, 3, 3000, gateway.stub.Url("/sms"));
  const std::map<int, int> owner = group.Settle();
  ASSERT_FALSE(owner.empty()) << "the group did not settle on three members";

  group.ProduceRound("one", 10);
  ASSERT_TRUE(WaitFor([&] { return group.CommittedToEnd(); }, 30s));
  auto counts = gateway.Counts();
  auto who = group.Readers();
  for (int p = 0; p < 6; ++p)
    for (int i = 0; i < 10; ++i) {
      std::string text = Group::Text("one", p, i);
      EXPECT_EQ(counts[text], 1) << text;
      EXPECT_EQ(who[text], std::set<int>{owner.at(p)}) << text;
    }

  const std::size_t before = gateway.stub.RequestCount();
  group.ProduceRound("two", 20);
  ASSERT_TRUE(gateway.stub.WaitForRequests(before + 30, 20s));
  group.Member(0).Signal(SIGKILL);
  ASSERT_TRUE(group.Member(0).WaitExit(5s));
  ASSERT_TRUE(WaitFor([&] { return group.CommittedToEnd(); }, 60s));
  counts = gateway.Counts();
  for (int p = 0; p < 6; ++p)
    for (int i = 0; i < 20; ++i) EXPECT_GE(counts[Group::Text("two", p, i)], 1);
  // The killed member's partitions went to the others.
  who = group.Readers();
  for (const auto& [p, m] : owner) {
    if (m != 0) continue;
    const auto& last = who[Group::Text("two", p, 19)];
    EXPECT_FALSE(last.empty() || last.contains(0)) << "partition " << p;
  }
}

// A member stopped by SIGTERM leaves the group at once: the other one takes its partition
// over within the group's rebalance delay, without first waiting for the session timeout
// (6 s here) to notice that the member is gone.
TEST(ScaleOut, ACleanStopHandsThePartitionsOnWithoutTheSessionTimeout) {
  SKIP_UNDER_THREAD_SANITIZER();
  MockKafka kafka;
  SlowGateway gateway([](const std::string&) { return 0ms; });
  Group group(kafka, "handover", 2, 2, 6000, gateway.stub.Url("/sms"));
  const std::map<int, int> owner = group.Settle();
  ASSERT_FALSE(owner.empty()) << "the group did not settle on two members";
  const int leaving = owner.at(0), staying = 1 - leaving;

  auto stopped = Clock::now();
  group.Member(leaving).Signal(SIGTERM);
  EXPECT_EQ(group.Member(leaving).WaitExit(5s), 0);
  // The mock cluster hands out a new assignment 5 s (session timeout less one second) after
  // a member left; one that vanished is only noticed after the 6 s session timeout first.
  int i = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        group.Produce("after", 0, i);
        std::this_thread::sleep_for(200ms);
        return group.Readers()[Group::Text("after", 0, i++)].contains(staying);
      },
      30s));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
  EXPECT_LT(took, 8500ms) << took.count() << " ms";
}

// An instance with many deliveries in flight is killed mid-stream and started again: every
// message is delivered at least once, and no commit was ever seen before the message and all
// earlier ones of its partition had been answered by the gateway.
TEST(ScaleOut, AtLeastOnceUnderSigkillWithManyInFlight) {
  SKIP_UNDER_THREAD_SANITIZER();
  MockKafka kafka;
  const std::string topic = "alo";
  const int partitions = 2, perPartition = 60;
  kafka.CreateTopic(topic, partitions);
  // Deliveries end out of order: every seventh is slow, the others vary a little.
  SlowGateway gateway([](const std::string& text) {
    int i = std::stoi(text.substr(text.rfind('-') + 1));
    return std::chrono::milliseconds(i % 7 == 0 ? 400 : (i * 37) % 50);
  });
  auto text = [](int p, int i) { return "alo-" + std::to_string(p) + "-" + std::to_string(i); };
  for (int i = 0; i < perPartition; ++i)
    for (int p = 0; p < partitions; ++p) kafka.Produce(topic, Request(text(p, i)), p);

  // Watches the committed offsets; each change is kept with the time it was seen.
  struct Seen {
    int partition;
    std::int64_t offset;
    Clock::time_point at;
  };
  std::vector<Seen> seen;
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    std::vector<std::int64_t> last(partitions, -1);
    while (watching) {
      for (int p = 0; p < partitions; ++p) {
        std::int64_t now = kafka.Committed(topic, p);
        if (now != last[p]) seen.push_back({p, now, Clock::now()});
        last[p] = now;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto committedToEnd = [&] {
    for (int p = 0; p < partitions; ++p)
      if (kafka.Committed(topic, p) != perPartition) return false;
    return true;
  };
  const std::vector<std::string> argv = {
      TIDEWELL_BINARY_DIR "/tests/pkg/consumers/notify_intake_child", "3000"};
  const auto env =
      testing::ChildEnvironment(kafka.Bootstraps(), topic, gateway.stub.Url("/sms"), 16);
  {
    ChildProcess first(argv, env);
    EXPECT_TRUE(gateway.stub.WaitForRequests(40, 20s));
    first.Signal(SIGKILL);
    EXPECT_TRUE(first.WaitExit(5s));
  }
  bool reachedEnd = false;
  {
    ChildProcess second(argv, env);
    reachedEnd = WaitFor(committedToEnd, 60s);
  }
  watching = false;
  watcher.join();
  EXPECT_TRUE(reachedEnd);

  auto counts = gateway.Counts();
  for (int p = 0; p < partitions; ++p)
    for (int i = 0; i < perPartition; ++i) EXPECT_GE(counts[text(p, i)], 1) << text(p, i);
  auto answered = gateway.Answered();
  std::size_t checked = 0;
  for (const Seen& s : seen) {
    for (int i = 0; i < s.offset; ++i) {
      auto it = answered.find(text(s.partition, i));
      EXPECT_TRUE(it != answered.end() && it->second <= s.at)
          << "offset " << s.offset << " of partition " << s.partition
          << " committed before the delivery of " << text(s.partition, i) << " had ended";
      ++checked;
    }
  }
  EXPECT_GT(seen.size(), 4u);  // commits were seen along the way, not only at the end
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace tidewell::consumers
