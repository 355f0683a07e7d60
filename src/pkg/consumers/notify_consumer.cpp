#include "pkg/consumers/notify_consumer.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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

class ConcurrentIntake;

// State the librdkafka callbacks need; lives on the intake thread's stack for the whole loop.
struct Intake {
  const IntakeOptions& options;
  ConcurrentIntake* concurrent = nullptr;  // set when deliveries run concurrently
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

using PartitionList = std::unique_ptr<rd_kafka_topic_partition_list_t,
                                      decltype(&rd_kafka_topic_partition_list_destroy)>;

PartitionList newPartitionList(int size) {
  return {rd_kafka_topic_partition_list_new(size), &rd_kafka_topic_partition_list_destroy};
}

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

// One message at a time: delivered on this thread, then committed, then the next.
void handleMessage(const Intake& intake, rd_kafka_t* rk, const rd_kafka_message_t* msg) {
  if (msg->err) {
    printConsumerError(intake, rk, msg);
    metrics::KafkaCommitted(false);
    log::Errorf("Error in committing message %+v", "Can't commit errored message");
    return;
  }
  intake.print(messageLine(msg));
  bool cut = false;
  intake.deliveryBegan();
  std::optional<Status> outcome = runHere(DeliverMessage(
      msg, positionText(msg),
      [&cut](std::string value) { return handleValue(std::move(value), cut, ""); },
      [&intake] { return intake.stopping(); }));
  intake.deliveryEnded(cut);
  // Cut by the stop, or held by a stop before its key was settled: neither dead-lettered nor
  // committed, so it is read again after the restart.
  if (cut || !outcome) return;
  Status delivered = std::move(*outcome);
  if (!delivered && intake.deadLetters) {
    DeadLetter letter{keyOf(msg), payloadOf(msg), std::move(delivered.error().message),
                      positionText(msg)};
    // Not committed unless kept: after a stop the message is read again.
    if (!intake.deadLetters->Keep(letter, [&] { return intake.stopping(); })) return;
  }
  PartitionList offsets = newPartitionList(1);
  rd_kafka_topic_partition_list_add(offsets.get(), rd_kafka_topic_name(msg->rkt), msg->partition)
      ->offset = msg->offset + 1;
  commitOffsets(rk, offsets.get());
}

using PartitionKey = std::pair<std::string, std::int32_t>;

// A delivery that has ended, as the pool thread that ran it reports it to the intake.
struct Ending {
  PartitionKey partition;
  std::int64_t offset;
  std::uint64_t generation;  // of the partition's assignment the message was read in
  // With a dead-letter topic: the message as read, and why it was not delivered.
  std::optional<DeadLetter> deadLetter;
  bool cut = false;   // the stop ended its retry wait: its offset stays uncommitted
  bool held = false;  // a stop came before its idempotency key was settled: likewise
};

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
  if (!rd_kafka_assignment(rk, &assigned) && assigned) {
    count = assigned->cnt;
    rd_kafka_topic_partition_list_destroy(assigned);
  }
  metrics::KafkaAssignment(count, err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS);
}

// Up to maxInFlight deliveries at once on the I/O pool, with each partition's offsets
// committed in order. Used by the intake thread alone; only Endings is shared.
class ConcurrentIntake {
 public:
  ConcurrentIntake(const Intake& intake, rd_kafka_t* rk, rd_kafka_queue_t* wake)
      : intake_(intake), rk_(rk), endings_(std::make_shared<Endings>()) {
    endings_->SetWake(wake);
    endings_->SetStop(intake.options.stop, false);
  }
  ~ConcurrentIntake() {
    endings_->SetWake(nullptr);
    endings_->SetStop(nullptr, true);
  }
  ConcurrentIntake(const ConcurrentIntake&) = delete;
  ConcurrentIntake& operator=(const ConcurrentIntake&) = delete;

  std::size_t InFlight() const { return inFlight_; }

  // Prints the message's line and starts its delivery on the pool.
  void Start(const rd_kafka_message_t* msg) {
    intake_.print(messageLine(msg));
    PartitionKey key{rd_kafka_topic_name(msg->rkt), msg->partition};
    auto [it, fresh] = partitions_.try_emplace(key);
    if (fresh) it->second.generation = ++generations_;
    it->second.offsets.Read(msg->offset);
    ++inFlight_;
    intake_.deliveryBegan();
    Ending ending{key, msg->offset, it->second.generation, std::nullopt};
    if (intake_.deadLetters) {
      ending.deadLetter = DeadLetter{keyOf(msg), payloadOf(msg), "", positionText(msg)};
    }
    asio::io_context& context = platform::NextIoContext();
    auto cut = std::make_shared<bool>(false);
    asio::co_spawn(
        context,
        [](asio::awaitable<std::optional<Status>> delivery, std::shared_ptr<bool> cut,
           std::shared_ptr<Endings> endings, Ending ending) -> asio::awaitable<void> {
          std::optional<Status> outcome = co_await std::move(delivery);
          ending.cut = *cut;
          ending.held = !outcome;
          Status delivered = outcome ? std::move(*outcome) : Status{};
          if (!delivered && ending.deadLetter && !ending.cut) {
            ending.deadLetter->error = std::move(delivered.error().message);
          } else {
            ending.deadLetter.reset();
          }
          endings->Push(std::move(ending));
        }(DeliverMessage(msg, positionText(msg),
                         [cut, position = positionText(msg)](std::string value) {
                           return handleValue(std::move(value), *cut, position);
                         },
                         [endings = endings_] { return endings->Stopping(); }),
          cut, endings_, std::move(ending)),
        asio::detached);
    if (services::SmsPaced()) awaitFirstStep(context);
  }

  // Takes the deliveries that have ended and commits, in one exchange, each partition's
  // offset that moved on.
  void CommitEnded() {
    std::vector<Ending> ended = endings_->Take();
    if (ended.empty()) return;
    std::map<PartitionKey, std::int64_t> moved;
    for (const Ending& e : ended) {
      --inFlight_;
      intake_.deliveryEnded(e.cut);
      if (e.cut) continue;  // read again after the restart; nothing after it is committed
      auto it = partitions_.find(e.partition);
      // A partition revoked since: its offsets are someone else's to commit now.
      if (it == partitions_.end() || it->second.generation != e.generation) continue;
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
  };

  bool givingUp() const { return intake_.stopping() || Clock::now() >= keepUntil_; }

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
      if (it != partitions_.end()) count += it->second.offsets.InFlight();
    }
    return count;
  }

  const Intake& intake_;
  rd_kafka_t* rk_;
  std::shared_ptr<Endings> endings_;
  std::map<PartitionKey, Partition> partitions_;
  std::uint64_t generations_ = 0;
  std::size_t inFlight_ = 0;
  Clock::time_point keepUntil_ = Clock::time_point::max();
};

// The group's rebalance, inside the consumer poll: concurrent deliveries end before their
// partitions go; the assignment is noted as it changes.
void onRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                 rd_kafka_topic_partition_list_t* partitions, void* opaque) {
  auto* intake = static_cast<Intake*>(opaque);
  if (intake->concurrent) {
    intake->concurrent->Rebalance(err, partitions);
  } else {
    applyRebalance(rk, err, partitions);
  }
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
std::uint64_t pollLoop(Intake& intake, rd_kafka_t* rk, ConcurrentIntake* concurrent,
                       std::uint64_t handled) {
  const IntakeOptions& options = intake.options;
  const std::size_t limit = static_cast<std::size_t>(std::max(options.maxInFlight, 1));
  // With recovery on, the poll returns at least once a second so that trouble is noticed.
  int pollTimeoutMs = options.pollTimeoutMs;
  if (options.recoverAfter.count() > 0 && (pollTimeoutMs < 0 || pollTimeoutMs > 1000))
    pollTimeoutMs = 1000;
  while (!stopRequested(options, handled) && !intake.recoveryDue()) {
    if (concurrent) {
      concurrent->CommitEnded();
      if (concurrent->InFlight() >= limit) {
        // Back-pressure: nothing more is read until a delivery ends.
        concurrent->WaitForEnding(Clock::now() + std::chrono::milliseconds(100));
        continue;
      }
      if (concurrent->InFlight() > 0 && services::DeliveriesWaitingForTurn() > 0) {
        // A paced gateway is the limit: read on once its waiting deliveries have their turn.
        concurrent->WaitForEnding(Clock::now() + std::chrono::milliseconds(2));
        continue;
      }
    }
    rd_kafka_message_t* msg = rd_kafka_consumer_poll(rk, pollTimeoutMs);
    if (!msg) continue;
    if (msg->err && !msg->rkt) {
      // An error not tied to a message: shown, nothing committed.
      printConsumerError(intake, rk, msg);
    } else if (concurrent && !msg->err) {
      concurrent->Start(msg);
      ++handled;
    } else {
      handleMessage(intake, rk, msg);
      ++handled;
    }
    rd_kafka_message_destroy(msg);
  }
  return handled;
}

// How one consumer's run ended.
struct ConsumerRun {
  std::uint64_t handled = 0;  // messages read in all, earlier consumers' included
  bool failed = false;        // it could not be created or could not subscribe
  bool recover = false;       // it was closed to be made anew
};

// One consumer from creation to close.
ConsumerRun runConsumer(const IntakeOptions& options, IntakeStop& stop, std::uint64_t handledBefore) {
  ConsumerRun run{handledBefore};
  run.failed = true;
  Intake intake{options};
  intake.troubleSince = Clock::now();  // no assignment yet
  char errstr[256];

  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  const std::pair<const char*, const char*> properties[] = {
      {"bootstrap.servers", options.bootstrapServers.c_str()},
      {"group.id", kGroup},
      {"auto.offset.reset", "earliest"},
      {"enable.auto.commit", "false"},
  };
  auto set = [&](const char* name, const char* value) {
    return rd_kafka_conf_set(conf, name, value, errstr, sizeof errstr) == RD_KAFKA_CONF_OK;
  };
  // The operator's properties first, so that the intake's own, set after them, hold.
  Status applied = ApplyProperties(conf, options.properties);
  if (!applied) std::snprintf(errstr, sizeof errstr, "%s", applied.error().message.c_str());
  bool ok = applied.has_value();
  for (const auto& [name, value] : properties) ok = ok && set(name, value);
  for (const auto& [name, value] : options.extraProperties) {
    ok = ok && set(name.c_str(), value.c_str());
  }
  if (!ok) {
    log::Error(errstr);
    rd_kafka_conf_destroy(conf);
    return run;
  }
  rd_kafka_conf_set_error_cb(conf, &onError);
  // Statistics tell whether the group and its coordinator are in order, and feed the metrics.
  if (options.recoverAfter.count() > 0 || metrics::Enabled()) {
    if (set("statistics.interval.ms", "1000")) rd_kafka_conf_set_stats_cb(conf, &onStatistics);
  }
  const bool concurrently = options.maxInFlight > 1;
  rd_kafka_conf_set_rebalance_cb(conf, &onRebalance);
  rd_kafka_conf_set_opaque(conf, &intake);

  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (!rk) {
    log::Error(errstr);  // conf is still ours after a failed creation
    rd_kafka_conf_destroy(conf);
    return run;
  }
  rd_kafka_poll_set_consumer(rk);
  std::unique_ptr<DeadLetterProducer> deadLetters;
  if (!options.deadLetterTopic.empty()) {
    deadLetters = DeadLetterProducer::Create(options.bootstrapServers, options.deadLetterTopic,
                                             options.deadLetterTimeoutMs, options.properties);
    if (!deadLetters) {
      // Without it nothing could be dead-lettered, and committing anyway would lose messages.
      rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
      return run;
    }
    intake.deadLetters = deadLetters.get();
  }
  rd_kafka_queue_t* consumerQueue = rd_kafka_queue_get_consumer(rk);
  std::optional<ConcurrentIntake> concurrent;
  if (concurrently) intake.concurrent = &concurrent.emplace(intake, rk, consumerQueue);

  rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(topics, options.topic.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_resp_err_t err = rd_kafka_subscribe(rk, topics);
  rd_kafka_topic_partition_list_destroy(topics);
  if (err) {
    log::Error(errorText(rk, err, nullptr));
    concurrent.reset();
    rd_kafka_queue_destroy(consumerQueue);
    // Released without closing: the consumer never joined the group.
    rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
    return run;
  }

  run.failed = false;
  stop.Attach(consumerQueue);
  run.handled = pollLoop(intake, rk, concurrent ? &*concurrent : nullptr, handledBefore);
  run.recover = !stopRequested(options, run.handled) && intake.recoveryDue();
  if (concurrent) {
    Clock::time_point until = Clock::time_point::max();
    if (stop.Requested()) until = stop.Deadline();
    if (run.recover) until = Clock::now() + kRevokeDrainLimit;
    concurrent->Drain(nullptr, until);
  }
  if (run.recover) {
    // No coordinator to leave the group with: released without closing, committing
    // nothing more; the group hands the partitions on after the session timeout.
    stop.Detach();
    concurrent.reset();
    rd_kafka_queue_destroy(consumerQueue);
    rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  } else {
    // Leaves the group at once (revoking through the rebalance callback, which commits
    // nothing more after the drain), so the other members take the partitions over.
    rd_kafka_consumer_close(rk);
    stop.Detach();
    concurrent.reset();
    rd_kafka_queue_destroy(consumerQueue);
    rd_kafka_destroy(rk);
  }
  metrics::KafkaAssignment(0, false);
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
