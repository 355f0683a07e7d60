#include "pkg/consumers/notify_consumer.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <openssl/crypto.h>
#include <cstdio>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <utility>

#include "config/config.hpp"
#include "pkg/consumers/dead_letters.hpp"
#include "pkg/consumers/idempotent_intake.hpp"
#include "pkg/consumers/partition_offsets.hpp"
#include "pkg/metrics/kafka_statistics.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/services/deliver.hpp"
#include "pkg/services/delivery_retry.hpp"
#include "pkg/services/failover.hpp"
#include "platform/flags/values.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/io_pool.hpp"
#include "swagger_gen/models/notification_request.hpp"

namespace tidewell::consumers {

// IntakeStop

void IntakeStop::Request(Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  if (requested_) return;
  requested_ = true;
  deadline_ = deadline;
  if (wake_) rd_kafka_queue_yield(wake_);
}

bool IntakeStop::Requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

IntakeStop::Clock::time_point IntakeStop::Deadline() const {
  std::lock_guard lock(mutex_);
  return deadline_;
}

bool IntakeStop::WaitEnded(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  return ended_.wait_until(lock, until, [this] { return !running_; });
}

void IntakeStop::Begin() {
  std::lock_guard lock(mutex_);
  running_ = true;
}

void IntakeStop::Attach(rd_kafka_queue_t* wake) {
  std::lock_guard lock(mutex_);
  wake_ = wake;
  if (requested_) rd_kafka_queue_yield(wake_);  // a request that came before the loop polls
}

void IntakeStop::Detach() {
  std::lock_guard lock(mutex_);
  wake_ = nullptr;
}

void IntakeStop::End() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  ended_.notify_all();
}

void IntakeStop::DeliveryBegan() {
  std::lock_guard lock(mutex_);
  ++deliveries_;
}

void IntakeStop::DeliveryEnded(bool cutByStop) {
  std::lock_guard lock(mutex_);
  --deliveries_;
  if (cutByStop) ++cut_;
}

std::size_t IntakeStop::Unfinished() const {
  std::lock_guard lock(mutex_);
  return deliveries_ + cut_;
}

namespace {

namespace asio = boost::asio;
using Clock = IntakeStop::Clock;

constexpr const char* kGroup = "notifier";
// Longest wait for the deliveries of revoked partitions before the revocation completes.
constexpr auto kRevokeDrainLimit = std::chrono::seconds(30);

class Deliveries;

// State the librdkafka callbacks need; lives on the intake thread's stack for the whole loop.
struct Intake {
  const IntakeOptions& options;
  Deliveries* deliveries = nullptr;           // set once the consumer is made
  DeadLetterProducer* deadLetters = nullptr;  // set when a dead-letter topic is named

  bool stopping() const { return options.stop && options.stop->Requested(); }
  void deliveryBegan() const {
    if (options.stop) options.stop->DeliveryBegan();
  }
  void deliveryEnded(bool cut) const {
    if (options.stop) options.stop->DeliveryEnded(cut);
  }

  // Since when the group has not given this consumer its share, or it has had no group
  // coordinator; unset while both hold. From the callbacks inside the consumer poll.
  std::optional<Clock::time_point> troubleSince;
  void noteHealth(bool healthy) {
    if (healthy) {
      troubleSince.reset();
    } else if (!troubleSince) {
      troubleSince = Clock::now();
    }
  }
  // The consumer is to be closed and made anew: the trouble has lasted kafka.recoverAfter.
  bool recoveryDue() const {
    return options.recoverAfter.count() > 0 && troubleSince &&
           Clock::now() - *troubleSince >= options.recoverAfter;
  }

  void print(const std::string& line) const {
    if (options.output) {
      options.output(line);
      return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
};

// librdkafka's text for an error: the given string, else the code's description; fatal
// errors carry the underlying fatal reason and the "Fatal error: " prefix.
std::string errorText(rd_kafka_t* rk, rd_kafka_resp_err_t err, const char* reason) {
  if (err == RD_KAFKA_RESP_ERR__FATAL) {
    char fatal[512] = "";
    rd_kafka_resp_err_t orig = rd_kafka_fatal_error(rk, fatal, sizeof fatal);
    std::string text = fatal[0] ? fatal : (reason && *reason ? reason : rd_kafka_err2str(orig));
    return "Fatal error: " + text;
  }
  if (reason && *reason) return reason;
  return rd_kafka_err2str(err);
}

void printConsumerError(const Intake& intake, rd_kafka_t* rk, const rd_kafka_message_t* msg) {
  intake.print(
      log::Sprintf("Consumer error: %v \n", errorText(rk, msg->err, rd_kafka_message_errstr(msg))));
}

// Broker and transport errors; runs inside the consumer poll on the intake thread.
void onError(rd_kafka_t* rk, int err, const char* reason, void* opaque) {
  auto* intake = static_cast<Intake*>(opaque);
  intake->print(log::Sprintf("Consumer error: %v \n",
                             errorText(rk, static_cast<rd_kafka_resp_err_t>(err), reason)));
}

// Decodes one message value and delivers it; no failure escapes. Fails with the error that
// kept it from being delivered: for a value that is no usable request, the decoding error
// when there was one. `cut` tells whether the stop ended the delivery's retry wait;
// `position` names the message in the error lines (empty: not named).
asio::awaitable<Status> handleValue(std::string value, bool& cut, std::string position) {
  models::DecodedNotificationRequest decoded =
      models::DecodeNotificationRequest(value, models::DecodeMode::WholeText);
  if (!decoded.read) {
    services::LogDeliveryError(position,
                               log::Sprintf("Received message is not in required format %+v",
                                            decoded.read.error().message));
  }
  // A value that failed to decode is still handed on: what was read of it (possibly nothing)
  // goes through the same checks, so its outcome is logged like any other message's.
  services::DeliveryOutcome delivered;
  try {
    services::DeliveryContext context{
        .deadline = std::nullopt, .position = position, .beforeSms = {}};
    delivered = co_await services::Deliver(std::move(decoded.record), services::Intake::Kafka,
                                           std::move(context));
  } catch (const std::exception& e) {
    // A fault in a delivery must not stop the intake; the message is committed anyway.
    services::LogDeliveryError(position,
                               log::Sprintf("Error in delivering notification %+v", e.what()));
    delivered = services::DeliveryOutcome{.text = e.what()};
  } catch (...) {
    services::LogDeliveryError(
        position, log::Sprintf("Error in delivering notification %+v", "unknown failure"));
    delivered = services::DeliveryOutcome{.text = "unknown failure"};
  }
  if (delivered.Delivered()) co_return Status{};
  cut = delivered.cut;
  if (delivered.result == services::DeliveryOutcome::Result::Refused && !decoded.read)
    co_return decoded.read;
  co_return Fail(std::move(delivered.text), delivered.outcome);
}

// Runs the delivery to its end on this thread: with one message at a time, the intake's
// own thread drives the delivery's I/O through a private io_context. No pool thread waits
// for it, and no message pays for a hop to another thread and back.
std::optional<Status> runHere(asio::awaitable<std::optional<Status>> delivery) {
  asio::io_context context{1};
  std::optional<Status> delivered;
  auto keep = [](asio::awaitable<std::optional<Status>> work,
                 std::optional<Status>& out) -> asio::awaitable<void> {
    out = co_await std::move(work);
  };
  asio::co_spawn(context, keep(std::move(delivery), delivered), asio::detached);
  context.run();
  return delivered;
}

// librdkafka's handles, each freed by its owner.
struct PartitionListFree {
  void operator()(rd_kafka_topic_partition_list_t* list) const {
    rd_kafka_topic_partition_list_destroy(list);
  }
};
using PartitionList = std::unique_ptr<rd_kafka_topic_partition_list_t, PartitionListFree>;

PartitionList newPartitionList(int size) {
  return PartitionList(rd_kafka_topic_partition_list_new(size));
}

struct ConfFree {
  void operator()(rd_kafka_conf_t* conf) const { rd_kafka_conf_destroy(conf); }
};
using ConfHandle = std::unique_ptr<rd_kafka_conf_t, ConfFree>;

struct QueueFree {
  void operator()(rd_kafka_queue_t* queue) const { rd_kafka_queue_destroy(queue); }
};
using QueueHandle = std::unique_ptr<rd_kafka_queue_t, QueueFree>;

// A consumer is released without leaving its group unless it was closed first: one that
// never joined has no group to leave, one whose coordinator is gone cannot leave it.
struct ConsumerFree {
  bool closed = false;
  void operator()(rd_kafka_t* rk) const {
    if (closed) {
      rd_kafka_destroy(rk);
    } else {
      rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
    }
  }
};
using ConsumerHandle = std::unique_ptr<rd_kafka_t, ConsumerFree>;

struct MessageFree {
  void operator()(rd_kafka_message_t* msg) const { rd_kafka_message_destroy(msg); }
};
using MessageHandle = std::unique_ptr<rd_kafka_message_t, MessageFree>;

// Commits the offsets of the list synchronously and logs each failure.
void commitOffsets(rd_kafka_t* rk, rd_kafka_topic_partition_list_t* offsets) {
  rd_kafka_resp_err_t err = rd_kafka_commit(rk, offsets, 0);
  if (err) {
    for (int i = 0; i < offsets->cnt; ++i) metrics::KafkaCommitted(false);
    log::Errorf("Error in committing message %+v", errorText(rk, err, nullptr));
    return;
  }
  for (int i = 0; i < offsets->cnt; ++i) {
    metrics::KafkaCommitted(!offsets->elems[i].err);
    if (offsets->elems[i].err) {
      log::Errorf("Error in committing message %+v", errorText(rk, offsets->elems[i].err, nullptr));
    }
  }
}

std::string positionText(const rd_kafka_message_t* msg) {
  return std::string(rd_kafka_topic_name(msg->rkt)) + "[" + std::to_string(msg->partition) + "]@" +
         std::to_string(msg->offset);
}

std::string_view valueOf(const rd_kafka_message_t* msg) {
  return {static_cast<const char*>(msg->payload), msg->payload ? msg->len : 0};
}

std::optional<std::string> keyOf(const rd_kafka_message_t* msg) {
  if (!msg->key) return std::nullopt;
  return std::string(static_cast<const char*>(msg->key), msg->key_len);
}

// The standard-output line of a message read; controls in the value are escaped, so that
// it can neither forge lines nor drive a terminal.
std::string messageLine(const rd_kafka_message_t* msg) {
  return log::Sprintf("Message on %s: %s\n", positionText(msg), log::EscapeControls(valueOf(msg)));
}

// The value for a dead letter: a null value stays null.
std::optional<std::string> payloadOf(const rd_kafka_message_t* msg) {
  if (!msg->payload) return std::nullopt;
  return std::string(valueOf(msg));
}

// A message read with an error of its own: shown, and counted as a commit that failed.
void refuseErrored(const Intake& intake, rd_kafka_t* rk, const rd_kafka_message_t* msg) {
  printConsumerError(intake, rk, msg);
  metrics::KafkaCommitted(false);
  log::Errorf("Error in committing message %+v", "Can't commit errored message");
}

using PartitionKey = std::pair<std::string, std::int32_t>;

// A delivery that has ended, as the thread that ran it reports it to the intake.
struct Ending {
  PartitionKey partition;
  std::int64_t offset;
  std::uint64_t generation;  // of the partition's assignment the message was read in
  // With a dead-letter topic: the message as read, and why it was not delivered.
  std::optional<DeadLetter> deadLetter;
  bool cut = false;   // the stop ended its retry wait: its offset stays uncommitted
  bool held = false;  // a stop came before its idempotency key was settled: likewise
};

// The ending of a delivery from its outcome (nothing: held by a stop) and whether the stop cut
// it; only a message that failed for good is dead-lettered.
Ending ended(Ending ending, std::optional<Status> outcome, bool cut) {
  ending.cut = cut;
  ending.held = !outcome;
  Status delivered = outcome ? std::move(*outcome) : Status{};
  if (!delivered && ending.deadLetter && !ending.cut) {
    ending.deadLetter->error = std::move(delivered.error().message);
  } else {
    ending.deadLetter.reset();
  }
  return ending;
}

// Where deliveries running on the pool report their end; shared with them, so a delivery
// that outlives the intake reports into it harmlessly.
class Endings {
 public:
  void Push(Ending ending) {
    {
      std::lock_guard lock(mutex_);
      endings_.push_back(std::move(ending));
      if (wake_) rd_kafka_queue_yield(wake_);  // the intake may be waiting in the poll
    }
    arrived_.notify_one();
  }
  std::vector<Ending> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(endings_, {});
  }
  void WaitUntil(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    arrived_.wait_until(lock, until, [this] { return !endings_.empty(); });
  }
  void SetWake(rd_kafka_queue_t* wake) {
    std::lock_guard lock(mutex_);
    wake_ = wake;
  }
  // The intake's stop, as deliveries that wait on the pool see it; null once the intake ends.
  void SetStop(const IntakeStop* stop, bool ended) {
    std::lock_guard lock(mutex_);
    stop_ = stop;
    ended_ = ended;
  }
  bool Stopping() {
    std::lock_guard lock(mutex_);
    return ended_ || (stop_ && stop_->Requested());
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Ending> endings_;
  rd_kafka_queue_t* wake_ = nullptr;
  const IntakeStop* stop_ = nullptr;
  bool ended_ = false;
};

// What the group asked for, as librdkafka would do it without a rebalance callback: take the
// assigned partitions, or give up the revoked ones (incrementally under the cooperative
// protocol).
void applyRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                    rd_kafka_topic_partition_list_t* partitions) {
  const bool cooperative = std::string_view(rd_kafka_rebalance_protocol(rk)) == "COOPERATIVE";
  const bool assign = err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS;
  if (cooperative) {
    rd_kafka_error_t* error = assign ? rd_kafka_incremental_assign(rk, partitions)
                                     : rd_kafka_incremental_unassign(rk, partitions);
    if (error) rd_kafka_error_destroy(error);
  } else {
    rd_kafka_assign(rk, assign ? partitions : nullptr);
  }
}

// The assignment as it stands after a rebalance step, for the gauge and readiness: settled
// once partitions (possibly none) were assigned, not while they are being revoked.
void noteAssignment(rd_kafka_t* rk, rd_kafka_resp_err_t err) {
  rd_kafka_topic_partition_list_t* assigned = nullptr;
  int count = 0;
  if (!rd_kafka_assignment(rk, &assigned) && assigned) count = PartitionList(assigned)->cnt;
  metrics::KafkaAssignment(count, err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS);
}

// The intake's deliveries, each partition's offsets committed in order. With maxInFlight 1
// a delivery runs to its end on the intake's thread and is committed before the next message
// is read; above 1 up to that many run at once on the I/O pool and are committed as they end.
// Used by the intake thread alone; only Endings is shared.
class Deliveries {
 public:
  Deliveries(const Intake& intake, rd_kafka_t* rk, rd_kafka_queue_t* wake)
      : intake_(intake),
        rk_(rk),
        oneAtATime_(intake.options.maxInFlight <= 1),
        endings_(std::make_shared<Endings>()) {
    endings_->SetWake(wake);
    endings_->SetStop(intake.options.stop, false);
  }
  ~Deliveries() {
    endings_->SetWake(nullptr);
    endings_->SetStop(nullptr, true);
  }
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  std::size_t InFlight() const { return inFlight_; }

  // Prints the message's line and starts its delivery.
  void Start(const rd_kafka_message_t* msg) {
    intake_.print(messageLine(msg));
    PartitionKey key{rd_kafka_topic_name(msg->rkt), msg->partition};
    auto [it, fresh] = partitions_.try_emplace(key);
    if (fresh) it->second.generation = ++generations_;
    it->second.offsets.Read(msg->offset);
    ++it->second.running;
    ++inFlight_;
    intake_.deliveryBegan();
    Ending ending{key, msg->offset, it->second.generation, std::nullopt};
    if (intake_.deadLetters) {
      ending.deadLetter = DeadLetter{keyOf(msg), payloadOf(msg), "", positionText(msg)};
    }
    auto stopping = [endings = endings_] { return endings->Stopping(); };
    if (oneAtATime_) {
      // Its lines stand as they are: no other delivery's mix with them.
      bool cut = false;
      std::optional<Status> outcome = runHere(DeliverMessage(
          msg, positionText(msg),
          [&cut](std::string value) { return handleValue(std::move(value), cut, ""); }, stopping));
      std::vector<Ending> one;
      one.push_back(ended(std::move(ending), std::move(outcome), cut));
      commit(std::move(one));
      return;
    }
    asio::io_context& context = platform::NextIoContext();
    auto cut = std::make_shared<bool>(false);
    asio::co_spawn(
        context,
        [](asio::awaitable<std::optional<Status>> delivery, std::shared_ptr<bool> cut,
           std::shared_ptr<Endings> endings,
           Ending ending) -> asio::awaitable<void> {
          std::optional<Status> outcome = co_await std::move(delivery);
          endings->Push(ended(std::move(ending), std::move(outcome), *cut));
        }(DeliverMessage(
                              msg, positionText(msg),
                              [cut, position = positionText(msg)](std::string value) {
                                return handleValue(std::move(value), *cut, position);
                              },
                              std::move(stopping)),
                          cut, endings_, std::move(ending)),
        asio::detached);
    if (services::SmsPaced()) awaitFirstStep(context);
  }

  // Takes the deliveries that have ended on the pool and commits them.
  void CommitEnded() { commit(endings_->Take()); }

  // Waits (bounded) until some delivery has ended.
  void WaitForEnding(Clock::time_point until) { endings_->WaitUntil(until); }

  // Commits as deliveries end until none of the partitions (all when null) has any in
  // flight, or the deadline (or a stop's earlier one) has passed.
  void Drain(const rd_kafka_topic_partition_list_t* only, Clock::time_point deadline) {
    keepUntil_ = deadline;  // dead letters are tried for as long as the drain lasts
    struct Restore {
      Clock::time_point& until;
      ~Restore() { until = Clock::time_point::max(); }
    } restore{keepUntil_};
    for (;;) {
      CommitEnded();
      if (busy(only) == 0) return;
      if (intake_.options.stop && intake_.options.stop->Requested())
        deadline = std::min(deadline, intake_.options.stop->Deadline());
      auto now = Clock::now();
      if (now >= deadline) return;
      WaitForEnding(std::min(deadline, now + std::chrono::milliseconds(100)));
    }
  }

  // The group's rebalance, inside the consumer poll: revoked partitions are read no more,
  // their deliveries get up to 30 s to end and what ended is committed before the
  // revocation completes; new assignments start from the committed offsets.
  void Rebalance(rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* partitions) {
    if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
      applyRebalance(rk_, err, partitions);
      return;
    }
    Drain(partitions, Clock::now() + kRevokeDrainLimit);
    for (int i = 0; partitions && i < partitions->cnt; ++i) {
      partitions_.erase({partitions->elems[i].topic, partitions->elems[i].partition});
    }
    applyRebalance(rk_, err, partitions);
  }

 private:
  struct Partition {
    PartitionOffsets offsets;
    std::uint64_t generation = 0;
    // Deliveries still running. Not the offsets' count: a message that ended without being
    // committed (cut, held, its dead letter not kept) holds its offset, not the drain.
    std::size_t running = 0;
  };

  bool givingUp() const { return intake_.stopping() || Clock::now() >= keepUntil_; }

  // Commits, in one exchange, each partition's offset that the ended deliveries moved on.
  void commit(std::vector<Ending> ended) {
    if (ended.empty()) return;
    std::map<PartitionKey, std::int64_t> moved;
    for (const Ending& e : ended) {
      --inFlight_;
      intake_.deliveryEnded(e.cut);
      auto it = partitions_.find(e.partition);
      // A partition revoked since: its offsets are someone else's to commit now.
      const bool assigned = it != partitions_.end() && it->second.generation == e.generation;
      if (assigned) --it->second.running;
      if (e.cut) continue;  // read again after the restart; nothing after it is committed
      if (!assigned) continue;
      if (e.held) continue;  // read again by whoever has the partition next
      // A dead letter that was not kept holds its partition's offset where it is.
      if (e.deadLetter && !intake_.deadLetters->Keep(*e.deadLetter, [&] { return givingUp(); }))
        continue;
      if (auto next = it->second.offsets.Ended(e.offset)) moved[e.partition] = *next;
    }
    if (moved.empty()) return;
    PartitionList offsets = newPartitionList(static_cast<int>(moved.size()));
    for (const auto& [key, next] : moved) {
      rd_kafka_topic_partition_list_add(offsets.get(), key.first.c_str(), key.second)->offset =
          next;
    }
    commitOffsets(rk_, offsets.get());
  }

  // Waits (bounded) until the delivery just started has run up to its first wait: a paced
  // one has then taken its gateway's turn, so the poll loop sees whether it waits for it.
  // The context runs its handlers in order on its one thread, so a handler posted after
  // the start runs once that first step is done.
  static void awaitFirstStep(asio::io_context& context) {
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    asio::post(context, [ran] { ran->set_value(); });
    done.wait_for(std::chrono::seconds(1));
  }

  std::size_t busy(const rd_kafka_topic_partition_list_t* only) const {
    if (!only) return inFlight_;
    std::size_t count = 0;
    for (int i = 0; i < only->cnt; ++i) {
      auto it = partitions_.find({only->elems[i].topic, only->elems[i].partition});
      if (it != partitions_.end()) count += it->second.running;
    }
    return count;
  }

  const Intake& intake_;
  rd_kafka_t* rk_;
  const bool oneAtATime_;
  std::shared_ptr<Endings> endings_;
  std::map<PartitionKey, Partition> partitions_;
  std::uint64_t generations_ = 0;
  std::size_t inFlight_ = 0;
  Clock::time_point keepUntil_ = Clock::time_point::max();
};

// The group's rebalance, inside the consumer poll: deliveries in flight end before their
// partitions go; the assignment is noted as it changes.
void onRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                 rd_kafka_topic_partition_list_t* partitions, void* opaque) {
  auto* intake = static_cast<Intake*>(opaque);
  intake->deliveries->Rebalance(err, partitions);
  noteAssignment(rk, err);
  intake->noteHealth(err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS);
}

// librdkafka's statistics, once a second inside the consumer poll: the lag and broker
// reachability for the metrics, and whether the group and its coordinator are in order.
int onStatistics(rd_kafka_t*, char* json, std::size_t length, void* opaque) {
  const metrics::KafkaGroupState state =
      metrics::ParseKafkaStatistics(std::string_view(json, length));
  metrics::KafkaGroup(state);
  static_cast<Intake*>(opaque)->noteHealth(state.settled && state.coordinatorUp);
  return 0;  // librdkafka frees the text
}

bool stopRequested(const IntakeOptions& options, std::uint64_t handled) {
  if (options.stop && options.stop->Requested()) return true;
  return options.maxMessages && handled >= *options.maxMessages;
}

// The poll loop; returns when a stop is requested, the bound is reached or the consumer is
// due to be made anew. `handled` counts the messages read before, by earlier consumers.
std::uint64_t pollLoop(Intake& intake, rd_kafka_t* rk, Deliveries& deliveries,
                       std::uint64_t handled) {
  const IntakeOptions& options = intake.options;
  const std::size_t limit = static_cast<std::size_t>(std::max(options.maxInFlight, 1));
  // With recovery on, the poll returns at least once a second so that trouble is noticed.
  int pollTimeoutMs = options.pollTimeoutMs;
  if (options.recoverAfter.count() > 0 && (pollTimeoutMs < 0 || pollTimeoutMs > 1000))
    pollTimeoutMs = 1000;
  while (!stopRequested(options, handled) && !intake.recoveryDue()) {
    deliveries.CommitEnded();
    if (deliveries.InFlight() >= limit) {
      // Back-pressure: nothing more is read until a delivery ends.
      deliveries.WaitForEnding(Clock::now() + std::chrono::milliseconds(100));
      continue;
    }
    if (deliveries.InFlight() > 0 && services::DeliveriesWaitingForTurn() > 0) {
      // A paced gateway is the limit: read on once its waiting deliveries have their turn.
      deliveries.WaitForEnding(Clock::now() + std::chrono::milliseconds(2));
      continue;
    }
    MessageHandle read(rd_kafka_consumer_poll(rk, pollTimeoutMs));
    const rd_kafka_message_t* msg = read.get();
    if (!msg) continue;
    if (msg->err && !msg->rkt) {
      // An error not tied to a message: shown, nothing committed.
      printConsumerError(intake, rk, msg);
    } else if (msg->err) {
      refuseErrored(intake, rk, msg);
      ++handled;
    } else {
      deliveries.Start(msg);
      ++handled;
    }
  }
  return handled;
}

// How one consumer's run ended.
struct ConsumerRun {
  std::uint64_t handled = 0;  // messages read in all, earlier consumers' included
  bool failed = false;        // it could not be created or could not subscribe
  bool recover = false;       // it was closed to be made anew
};

// While it lives, a stop wakes the consumer's queue.
class StopAttachment {
 public:
  StopAttachment(IntakeStop& stop, rd_kafka_queue_t* queue) : stop_(stop) { stop_.Attach(queue); }
  ~StopAttachment() { stop_.Detach(); }
  StopAttachment(const StopAttachment&) = delete;
  StopAttachment& operator=(const StopAttachment&) = delete;

 private:
  IntakeStop& stop_;
};

// Makes the consumer, reads until the loop ends and closes it; its handles are freed in
// reverse order of their making on every way out. The callbacks' state and the dead-letter
// producer are the caller's, so they outlive the consumer.
ConsumerRun consume(Intake& intake, IntakeStop& stop,
                    std::unique_ptr<DeadLetterProducer>& deadLetters, std::uint64_t handledBefore) {
  const IntakeOptions& options = intake.options;
  ConsumerRun run{handledBefore};
  run.failed = true;
  intake.troubleSince = Clock::now();  // no assignment yet
  char errstr[256];

  ConfHandle conf(rd_kafka_conf_new());
  const std::pair<const char*, const char*> properties[] = {
      {"bootstrap.servers", options.bootstrapServers.c_str()},
      {"group.id", kGroup},
      {"auto.offset.reset", "earliest"},
      {"enable.auto.commit", "false"},
  };
  auto set = [&](const char* name, const char* value) {
    return rd_kafka_conf_set(conf.get(), name, value, errstr, sizeof errstr) == RD_KAFKA_CONF_OK;
  };
  // The operator's properties first, so that the intake's own, set after them, hold.
  Status applied = ApplyProperties(conf.get(), options.properties);
  if (!applied) std::snprintf(errstr, sizeof errstr, "%s", applied.error().message.c_str());
  bool ok = applied.has_value();
  for (const auto& [name, value] : properties) ok = ok && set(name, value);
  for (const auto& [name, value] : options.extraProperties) {
    ok = ok && set(name.c_str(), value.c_str());
  }
  if (!ok) {
    log::Error(errstr);
    return run;
  }
  rd_kafka_conf_set_error_cb(conf.get(), &onError);
  // Statistics tell whether the group and its coordinator are in order, and feed the metrics.
  if (options.recoverAfter.count() > 0 || metrics::Enabled()) {
    if (set("statistics.interval.ms", "1000"))
      rd_kafka_conf_set_stats_cb(conf.get(), &onStatistics);
  }
  rd_kafka_conf_set_rebalance_cb(conf.get(), &onRebalance);
  rd_kafka_conf_set_opaque(conf.get(), &intake);

  ConsumerHandle consumer(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr));
  if (!consumer) {
    log::Error(errstr);  // conf is still ours after a failed creation
    return run;
  }
  conf.release();  // the consumer's now
  rd_kafka_t* rk = consumer.get();
  rd_kafka_poll_set_consumer(rk);
  if (!options.deadLetterTopic.empty()) {
    deadLetters = DeadLetterProducer::Create(options.bootstrapServers, options.deadLetterTopic,
                                             options.deadLetterTimeoutMs, options.properties);
    // Without it nothing could be dead-lettered, and committing anyway would lose messages.
    if (!deadLetters) return run;
    intake.deadLetters = deadLetters.get();
  }
  QueueHandle consumerQueue(rd_kafka_queue_get_consumer(rk));
  Deliveries deliveries(intake, rk, consumerQueue.get());
  intake.deliveries = &deliveries;

  PartitionList topics = newPartitionList(1);
  rd_kafka_topic_partition_list_add(topics.get(), options.topic.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_resp_err_t err = rd_kafka_subscribe(rk, topics.get());
  topics.reset();
  if (err) {
    log::Error(errorText(rk, err, nullptr));
    return run;  // released without closing: the consumer never joined the group
  }

  run.failed = false;
  StopAttachment attached(stop, consumerQueue.get());
  run.handled = pollLoop(intake, rk, deliveries, handledBefore);
  run.recover = !stopRequested(options, run.handled) && intake.recoveryDue();
  Clock::time_point until = Clock::time_point::max();
  if (stop.Requested()) until = stop.Deadline();
  if (run.recover) until = Clock::now() + kRevokeDrainLimit;
  deliveries.Drain(nullptr, until);
  if (!run.recover) {
    // Leaves the group at once (revoking through the rebalance callback, which commits
    // nothing more after the drain), so the other members take the partitions over.
    rd_kafka_consumer_close(rk);
    consumer.get_deleter().closed = true;
  }
  // Else there is no coordinator to leave the group with: released without closing,
  // committing nothing more; the group hands the partitions on after the session timeout.
  return run;
}

// One consumer from creation to close.
ConsumerRun runConsumer(const IntakeOptions& options, IntakeStop& stop,
                        std::uint64_t handledBefore) {
  Intake intake{options};
  std::unique_ptr<DeadLetterProducer> deadLetters;
  ConsumerRun run = consume(intake, stop, deadLetters, handledBefore);
  if (!run.failed) metrics::KafkaAssignment(0, false);
  return run;
}

}  // namespace

std::uint64_t RunIntake(const IntakeOptions& options) {
  IntakeStop unstoppable;
  IntakeStop& stop = options.stop ? *options.stop : unstoppable;
  stop.Begin();
  ConsumerRun run = runConsumer(options, stop, 0);
  while (run.recover) {
    log::Warnf("No Kafka assignment or group coordinator for %s: creating the consumer anew",
               platform::flags::FormatDuration(options.recoverAfter));
    run = runConsumer(options, stop, run.handled);
  }
  // The deliveries this thread drove left OpenSSL state of its own here (its random
  // generators). Freed now, not at the thread's exit: the process may end as soon as the
  // stop is reported ended.
  OPENSSL_thread_stop();
  stop.End();
  return run.failed ? 0 : run.handled;
}

IntakeStop& ServiceIntakeStop() {
  static IntakeStop stop;
  return stop;
}

IntakeOptions ServiceIntakeOptions() {
  IntakeOptions options;
  options.bootstrapServers = config::Config.Kafka.BootstrapServers;
  options.topic = config::Config.Kafka.NotifyTopic;
  options.properties = config::Config.Kafka.Properties;
  options.maxInFlight = config::Config.Kafka.MaxInFlight;
  options.deadLetterTopic = config::Config.Kafka.DeadLetterTopic;
  options.recoverAfter = config::Config.Kafka.RecoverAfter;
  options.stop = &ServiceIntakeStop();
  return options;
}

void notifyConsumer() { RunIntake(ServiceIntakeOptions()); }

}  // namespace tidewell::consumers
