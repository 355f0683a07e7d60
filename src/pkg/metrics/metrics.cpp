/*
 * Counts what the service does and renders it as Prometheus text. The free functions at the end
 * are the way in: each update checks the enabled flag and then reaches one process-wide Metrics
 * instance, so with metrics off they cost a branch. Events go to counters and gauges in a
 * registry, mostly through pointers looked up beforehand, while durations, open connections, lag
 * and process figures are gathered by ScrapedFigures when a scrape asks. Exposition joins both
 * sets. Enable has to run before the updates that should count, and before other threads make
 * them, because the flag is a plain bool.
 */
#include "pkg/metrics/metrics.hpp"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>

namespace tidewell::metrics {
namespace {

namespace prom = prometheus;

// The enum values index these label arrays directly, here and in kListeners, so the order of the
// entries must follow the enums.
constexpr std::array kSources{"rest", "kafka"};
// In the order of Channel, then the label of a recipient without one.
constexpr std::array kChannels{"sms", "email", "none"};
// Index 2, the "none" entry. Arrays sized kChannels.size() - 1 have no slot for it, so they may be
// indexed only with a real channel.
constexpr std::size_t kNoChannel = kChannels.size() - 1;
// Callers pass positions as plain numbers: 0 delivered, 1 failed, 2 invalid. Reordering these
// means changing Delivery::Finished, NotificationRefused and the loop that builds the series.
constexpr std::array kOutcomes{"delivered", "failed", "invalid"};
constexpr std::array kListeners{"http", "https", "unix"};
constexpr std::array kProtos{"1.1", "2"};
constexpr std::array<std::string_view, 5> kAuthReasons{"missing", "invalid", "expired", "forbidden",
                                                       "rate"};
// In the order of IdempotencyOutcome.
constexpr std::array kIdempotencyOutcomes{"new",     "replayed", "conflict",
                                          "mismatch", "skipped",  "store_error"};

constexpr int kFirstCode = 100;
constexpr int kLastCode = 599;

// Upper bounds of the delivery duration buckets, seconds: 5 ms to 120 s.
constexpr std::array kDurationBounds{0.005, 0.01, 0.025, 0.05, 0.1,  0.25, 0.5,
                                     1.0,   2.5,  5.0,   10.0, 30.0, 60.0, 120.0};

std::size_t index(auto value) { return static_cast<std::size_t>(value); }

// A histogram of atomics: the library's own takes a lock per observation. Buckets are
// counted apart and summed at scrape time, so a scrape may see a sum that lags its counts
// by the observations in progress, never counts that disagree with each other.
class AtomicHistogram {
 public:
  // Bounds are inclusive: 0.25 s stops at index 5, 0.3 s goes on to index 6 (0.5), and anything
  // above 120 s ends at index 14, the extra +Inf slot.
  void Observe(double seconds) {
    std::size_t i = 0;
    while (i < kDurationBounds.size() && seconds > kDurationBounds[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    double sum = sum_.load(std::memory_order_relaxed);
    // A failed exchange reloads sum with the current value, so each retry adds to the latest total
    // and no concurrent observation is lost.
    while (!sum_.compare_exchange_weak(sum, sum + seconds, std::memory_order_relaxed)) {
    }
  }

  prom::ClientMetric Collect(const std::string& channel) const {
    prom::ClientMetric m;
    m.label.push_back({"channel", channel});
    // The exposition format wants each bucket to include all smaller ones, so counts of 2, 1, 0
    // become 2, 3, 3. The running total also serves as the sample count, which keeps it equal to
    // the +Inf bucket even while observations arrive.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      cumulative += counts_[i].load(std::memory_order_relaxed);
      double bound =
          i < kDurationBounds.size() ? kDurationBounds[i] : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back({cumulative, bound});
    }
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum = sum_.load(std::memory_order_relaxed);
    return m;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kDurationBounds.size() + 1> counts_{};  // last: +Inf
  std::atomic<double> sum_{0.0};
};

// Numbers read from /proc and the C library at each scrape.
struct ProcessFigures {
  double cpuSeconds = 0;
  double residentBytes = 0;
  double virtualBytes = 0;
  double openFds = 0;
  double maxFds = 0;
  double startTime = 0;
};

// Each source is read on its own, and one that cannot be read leaves its figure at 0 without
// spoiling the others.
ProcessFigures readProcess() {
  ProcessFigures f;
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0)
    f.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // The first two numbers of statm are total and resident size in pages. With 4096-byte pages,
  // 2500 resident pages are 10240000 bytes.
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  if (statm >> size >> resident) {
    f.virtualBytes = size * page;
    f.residentBytes = resident * page;
  }
  std::error_code ec;
  // Uses the error_code forms, so a failure to open or advance ends the count instead of throwing
  // out of a scrape. The descriptor that the listing itself holds is among those counted.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++f.openFds;
  rlimit limit{};
  // No limit, or a failed call, leaves maxFds at 0, which Collect takes as a sign to leave that
  // family out.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    f.maxFds = static_cast<double>(limit.rlim_cur);
  // Start: boot time plus the process's start in clock ticks after boot (field 22).
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::ifstream system("/proc/stat");
  double bootTime = 0;
  // Reads word by word until the btime key; the word after it is the boot time in seconds since
  // the epoch.
  for (std::string key; system >> key;) {
    if (key == "btime") {
      system >> bootTime;
      break;
    }
  }
  // Field 2 is the program's name in parentheses and may itself hold spaces or parentheses, so
  // counting fields from the start of the line would go wrong. The last ')' ends it for certain,
  // and two characters further on field 3 begins.
  if (auto close = text.rfind(')'); close != std::string::npos && bootTime > 0) {
    std::istringstream fields(text.substr(close + 2));  // field 3 on
    std::string field;
    // With a boot time of 1000, a field 22 of 12345 and 100 ticks per second, the start time is
    // 1000 + 123.45 = 1123.45.
    for (int n = 3; n <= 22 && fields >> field; ++n)
      if (n == 22)
        f.startTime = bootTime + std::strtod(field.c_str(), nullptr) / sysconf(_SC_CLK_TCK);
  }
  return f;
}

// Builds a family with one unlabelled sample. The value must go into the member that matches the
// type, since the serializer reads that member alone.
prom::MetricFamily gaugeFamily(std::string name, std::string help, double value,
                               prom::MetricType type = prom::MetricType::Gauge) {
  prom::MetricFamily family{std::move(name), std::move(help), type, {}};
  prom::ClientMetric m;
  if (type == prom::MetricType::Counter)
    m.counter.value = value;
  else
    m.gauge.value = value;
  family.metric.push_back(std::move(m));
  return family;
}

// Everything that is read at scrape time rather than counted as it happens.
class ScrapedFigures : public prom::Collectable {
 public:
  explicit ScrapedFigures(const std::array<AtomicHistogram, kChannels.size() - 1>& durations)
      : durations_(durations) {}

  // The callback runs on the scraping thread with mutex_ held, so it must not call back into
  // Watch, SetLag or a scrape, and whatever it captures must live as long as scrapes can happen:
  // nothing here removes it. Watch a listener once, because a second callback would add another
  // sample with the same label.
  void Watch(Listener listener, std::function<std::size_t()> count) {
    std::lock_guard lock(mutex_);
    watched_.emplace_back(listener, std::move(count));
  }

  // Replaces the whole list, so a partition missing from the latest statistics disappears from the
  // next scrape instead of keeping its last lag.
  void SetLag(std::vector<std::pair<std::int32_t, std::int64_t>> lag) {
    std::lock_guard lock(mutex_);
    lag_ = std::move(lag);
  }

  std::vector<prom::MetricFamily> Collect() const override {
    std::vector<prom::MetricFamily> out;
    prom::MetricFamily durations{"tidewell_delivery_duration_seconds",
                                 "Time one delivery took, all its attempts included.",
                                 prom::MetricType::Histogram,
                                 {}};
    for (std::size_t c = 0; c < durations_.size(); ++c)
      durations.metric.push_back(durations_[c].Collect(kChannels[c]));
    out.push_back(std::move(durations));

    prom::MetricFamily connections{"tidewell_http_connections_open",
                                   "Connections open on the REST API's listeners.",
                                   prom::MetricType::Gauge,
                                   {}};
    prom::MetricFamily lag{"tidewell_kafka_consumer_lag",
                           "Messages between the committed offset and the high watermark, "
                           "per assigned partition.",
                           prom::MetricType::Gauge,
                           {}};
    {
      // Covers just the two shared lists. The histograms are atomics and the process files are
      // private to this call, so the slow reads of /proc happen after the lock is gone.
      std::lock_guard lock(mutex_);
      for (const auto& [listener, count] : watched_) {
        prom::ClientMetric m;
        m.label.push_back({"listener", kListeners[index(listener)]});
        m.gauge.value = static_cast<double>(count());
        connections.metric.push_back(std::move(m));
      }
      for (const auto& [partition, behind] : lag_) {
        prom::ClientMetric m;
        m.label.push_back({"partition", std::to_string(partition)});
        m.gauge.value = static_cast<double>(behind);
        lag.metric.push_back(std::move(m));
      }
    }
    out.push_back(std::move(connections));
    out.push_back(std::move(lag));

    ProcessFigures p = readProcess();
    out.push_back(gaugeFamily("process_cpu_seconds_total",
                              "Total user and system CPU time spent in seconds.", p.cpuSeconds,
                              prom::MetricType::Counter));
    out.push_back(gaugeFamily("process_resident_memory_bytes", "Resident memory size in bytes.",
                              p.residentBytes));
    out.push_back(gaugeFamily("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                              p.virtualBytes));
    out.push_back(gaugeFamily("process_open_fds", "Number of open file descriptors.", p.openFds));
    if (p.maxFds > 0)
      out.push_back(
          gaugeFamily("process_max_fds", "Maximum number of open file descriptors.", p.maxFds));
    out.push_back(gaugeFamily("process_start_time_seconds",
                              "Start time of the process since unix epoch in seconds.",
                              p.startTime));
    return out;
  }

 private:
  // A reference into Metrics, where durations_ is declared before scraped_ and therefore outlives
  // it.
  const std::array<AtomicHistogram, kChannels.size() - 1>& durations_;
  mutable std::mutex mutex_;  // guards watched_ and lag_; never taken on a request path
  std::vector<std::pair<Listener, std::function<std::size_t()>>> watched_;
  std::vector<std::pair<std::int32_t, std::int64_t>> lag_;
};

// What the rounds through a channel's peers report: whether each peer is in use, the
// failovers and the time spent waiting for a gateway's rate. A peer's series is made when
// the peer is first used; the label is its configured host:port.
class PeerFigures {
 public:
  explicit PeerFigures(prom::Registry& registry)
      : up_(prom::BuildGauge()
                .Name("tidewell_peer_up")
                .Help("1 while a gateway or SMTP server is in use, 0 while its circuit breaker "
                      "is open.")
                .Register(registry)),
        failovers_(prom::BuildCounter()
                       .Name("tidewell_failovers_total")
                       .Help("Deliveries that went on to the next gateway or SMTP server.")
                       .Register(registry)),
        paced_(prom::BuildCounter()
                   .Name("tidewell_paced_seconds_total")
                   .Help("Time deliveries waited for their gateway's rate limit.")
                   .Register(registry)) {
    // Stops before "none", which has no peers. Channels are known in advance, so these series
    // start at 0 and Failovers and Paced can follow their pointers without a null check.
    for (std::size_t c = 0; c + 1 < kChannels.size(); ++c) {
      failoverSeries_[c] = &failovers_.Add({{"channel", kChannels[c]}});
      pacedSeries_[c] = &paced_.Add({{"channel", kChannels[c]}});
    }
  }

  // Family::Add finds the existing series, under the family's own lock: a breaker's state
  // changes are rare.
  void Up(Channel channel, const std::string& peer, bool up) {
    up_.Add({{"channel", kChannels[index(channel)]}, {"peer", peer}}).Set(up ? 1 : 0);
  }
  prom::Counter& Failovers(Channel channel) { return *failoverSeries_[index(channel)]; }
  prom::Counter& Paced(Channel channel) { return *pacedSeries_[index(channel)]; }

 private:
  prom::Family<prom::Gauge>& up_;
  prom::Family<prom::Counter>& failovers_;
  prom::Family<prom::Counter>& paced_;
  std::array<prom::Counter*, kChannels.size() - 1> failoverSeries_{};
  std::array<prom::Counter*, kChannels.size() - 1> pacedSeries_{};
};

// Owns the registry and every series. A family's Add takes a lock and searches by labels, so the
// results are kept as pointers wherever the label sets are known, and an ordinary update touches
// only an atomic. The pointers stay valid because the registry keeps its families, and nothing
// here removes a series.
class Metrics {
 public:
  Metrics()
      : notifications_(prom::BuildCounter()
                           .Name("tidewell_notifications_total")
                           .Help("Notifications handled, by where they came from, their "
                                 "channel and how they ended.")
                           .Register(registry_)),
        inFlight_(prom::BuildGauge()
                      .Name("tidewell_deliveries_in_flight")
                      .Help("Deliveries in progress.")
                      .Register(registry_)),
        retries_(prom::BuildCounter()
                     .Name("tidewell_delivery_retries_total")
                     .Help("Repeated attempts of deliveries that failed.")
                     .Register(registry_)),
        requests_(prom::BuildCounter()
                      .Name("tidewell_http_requests_total")
                      .Help("Responses of the REST API, by listener, HTTP version and status.")
                      .Register(registry_)),
        kafkaMessages_(prom::BuildCounter()
                           .Name("tidewell_kafka_messages_total")
                           .Help("Messages of the notify topic whose offset was committed, or "
                                 "whose commit failed.")
                           .Register(registry_)),
        authRefused_(prom::BuildCounter()
                         .Name("tidewell_auth_refused_total")
                         .Help("Requests of the notification operations refused a caller, by "
                               "reason.")
                         .Register(registry_)),
        kafkaAssigned_(prom::BuildGauge()
                           .Name("tidewell_kafka_assigned_partitions")
                           .Help("Partitions of the notify topic assigned to this member.")
                           .Register(registry_)
                           .Add({})),
        scraped_(durations_) {
    for (std::size_t s = 0; s < kSources.size(); ++s)
      for (std::size_t c = 0; c < kChannels.size(); ++c)
        for (std::size_t o = 0; o < kOutcomes.size(); ++o) {
          // A recipient without a channel is never delivered nor failed.
          if (kNoChannel == c && o != 2) continue;
          // Makes 14 series: for each of the 2 sources, 3 outcomes for each of the 2 channels plus
          // "none" with "invalid". The skipped combinations stay null.
          notificationSeries_[s][c][o] = &notifications_.Add(
              {{"source", kSources[s]}, {"channel", kChannels[c]}, {"outcome", kOutcomes[o]}});
        }
    for (std::size_t c = 0; c + 1 < kChannels.size(); ++c) {
      inFlightSeries_[c] = &inFlight_.Add({{"channel", kChannels[c]}});
      retrySeries_[c] = &retries_.Add({{"channel", kChannels[c]}});
    }
    // The temporary string is needed because the reasons are string_views, and labels are stored
    // as std::string.
    for (std::size_t r = 0; r < kAuthReasons.size(); ++r)
      authRefusedSeries_[r] = &authRefused_.Add({{"reason", std::string(kAuthReasons[r])}});
    committed_ = &kafkaMessages_.Add({{"outcome", "committed"}});
    commitFailed_ = &kafkaMessages_.Add({{"outcome", "commit_failed"}});
    prom::BuildGauge()
        .Name("tidewell_build_info")
        .Help("Always 1; the version of the running build is its label.")
        .Register(registry_)
        .Add({{"version", TIDEWELL_VERSION}})
        .Set(1);
  }

  void Notification(Source source, std::optional<Channel> channel, std::size_t outcome) {
    const std::size_t c = channel ? index(*channel) : kNoChannel;
    // Null for a combination the constructor skipped, such as "delivered" without a channel; such
    // a call counts nothing.
    if (auto* series = notificationSeries_[index(source)][c][outcome]) series->Increment();
  }

  prom::Gauge& InFlight(Channel channel) { return *inFlightSeries_[index(channel)]; }
  AtomicHistogram& Duration(Channel channel) { return durations_[index(channel)]; }
  prom::Counter& Retries(Channel channel) { return *retrySeries_[index(channel)]; }

  // The series of one listener, version and status, made the first time it is needed.
  // Statuses outside 100-599 (none that the API writes) are counted as 599.
  prom::Counter& Requests(Listener listener, bool http2, int status) {
    if (status < kFirstCode || status > kLastCode) status = kLastCode;
    // The offset makes 100 slot 0, 404 slot 304 and 599 slot 499, the last. The clamp above must
    // come first, as it is what keeps this index in range.
    auto& slot = requestSeries_[index(listener)][http2 ? 1 : 0][status - kFirstCode];
    // Pairs with the release store below: a thread that sees the pointer also sees the finished
    // counter behind it. Once the slot is filled, a request no longer takes the family's lock.
    prom::Counter* series = slot.load(std::memory_order_acquire);
    if (series == nullptr) {
      // Add returns the existing series for equal labels, so racing threads agree.
      series = &requests_.Add({{"listener", kListeners[index(listener)]},
                               {"proto", kProtos[http2 ? 1 : 0]},
                               {"code", std::to_string(status)}});
      slot.store(series, std::memory_order_release);
    }
    return *series;
  }

  void Committed(bool ok) { (ok ? committed_ : commitFailed_)->Increment(); }

  void AddIdempotency() {
    // A repeated call ends here. Until the first one the family does not appear in a scrape at
    // all. The slots are plain pointers, so this has to run before other threads report
    // idempotency outcomes.
    if (idempotencySeries_[0][0]) return;
    auto& family = prom::BuildCounter()
                       .Name("tidewell_idempotency_total")
                       .Help("Requests and messages with an idempotency key, by where they came "
                             "from and what the key decided.")
                       .Register(registry_);
    for (std::size_t s = 0; s < kSources.size(); ++s)
      for (std::size_t o = 0; o < kIdempotencyOutcomes.size(); ++o)
        idempotencySeries_[s][o] =
            &family.Add({{"source", kSources[s]}, {"outcome", kIdempotencyOutcomes[o]}});
  }
  void Idempotency(Source source, IdempotencyOutcome outcome) {
    // The slots are null until AddIdempotency has run, so outcomes reported before that are
    // dropped.
    if (auto* series = idempotencySeries_[index(source)][index(outcome)]) series->Increment();
  }

  // Matches by text, so a reason outside kAuthReasons is ignored; a new reason needs an entry
  // there to be counted.
  void AuthRefused(std::string_view reason) {
    for (std::size_t r = 0; r < kAuthReasons.size(); ++r)
      if (kAuthReasons[r] == reason) authRefusedSeries_[r]->Increment();
  }

  // The statistics bring the lag; the assignment comes from the rebalance itself.
  void Group(const KafkaGroupState& state) {
    // Takes only the lag and brokersUp from the state. Its assignedPartitions and settled are not
    // used here, as Assignment sets both figures.
    scraped_.SetLag(state.lag);
    reachable_.store(state.brokersUp, std::memory_order_release);
  }
  bool Reachable() const { return reachable_.load(std::memory_order_acquire); }
  void Assignment(int partitions, bool settled) {
    kafkaAssigned_.Set(partitions);
    settled_.store(settled, std::memory_order_release);
  }
  bool Settled() const { return settled_.load(std::memory_order_acquire); }

  void Watch(Listener listener, std::function<std::size_t()> count) {
    scraped_.Watch(listener, std::move(count));
  }

  PeerFigures& Peers() { return peers_; }

  std::string Exposition() const {
    // The two halves are collected one after the other while updates go on, so a scrape is not a
    // single snapshot: a delivery that ends in between may show in the histogram but not yet in
    // the notification counter.
    std::vector<prom::MetricFamily> families = registry_.Collect();
    for (auto& family : scraped_.Collect()) families.push_back(std::move(family));
    std::ostringstream out;
    prom::TextSerializer().Serialize(out, families);
    return out.str();
  }

 private:
  // Must stay the first member: the family references below are bound to objects it owns, and
  // peers_ registers with it too, so it has to be built before them and destroyed after them.
  prom::Registry registry_;
  prom::Family<prom::Counter>& notifications_;
  prom::Family<prom::Gauge>& inFlight_;
  prom::Family<prom::Counter>& retries_;
  prom::Family<prom::Counter>& requests_;
  prom::Family<prom::Counter>& kafkaMessages_;
  prom::Family<prom::Counter>& authRefused_;
  prom::Gauge& kafkaAssigned_;

  prom::Counter* notificationSeries_[kSources.size()][kChannels.size()][kOutcomes.size()] = {};
  std::array<prom::Gauge*, kChannels.size() - 1> inFlightSeries_{};
  std::array<prom::Counter*, kChannels.size() - 1> retrySeries_{};
  std::array<AtomicHistogram, kChannels.size() - 1> durations_{};
  // Room for 3 listeners, 2 versions and 500 statuses, 3000 pointers in all. They are filled on
  // demand, so a scrape lists just the combinations that occurred. They are atomic because, unlike
  // the tables the constructor fills, they change while requests are served.
  std::atomic<prom::Counter*> requestSeries_[kListeners.size()][kProtos.size()]
                                            [kLastCode - kFirstCode + 1] = {};
  std::array<prom::Counter*, kAuthReasons.size()> authRefusedSeries_{};
  prom::Counter* committed_ = nullptr;
  prom::Counter* commitFailed_ = nullptr;
  prom::Counter* idempotencySeries_[kSources.size()][kIdempotencyOutcomes.size()] = {};
  std::atomic<bool> settled_{false};
  std::atomic<bool> reachable_{true};  // until statistics say otherwise
  ScrapedFigures scraped_;
  PeerFigures peers_{registry_};
};

bool enabled = false;

// A function-local static is built on the first call, and the language makes concurrent first
// calls wait for that one construction.
Metrics& metrics() {
  static Metrics instance;
  return instance;
}

}  // namespace

void Enable() {
  metrics();  // every series exists before the first update
  enabled = true;
}

bool Enabled() { return enabled; }

// The gauge goes up here and comes down in Finished, guarded by open_, so the two stay balanced.
// The steady clock keeps a change of the system time from distorting the duration.
Delivery::Delivery(Source source, Channel channel) : source_(source), channel_(channel) {
  if (!enabled) return;
  open_ = true;
  start_ = std::chrono::steady_clock::now();
  metrics().InFlight(channel).Increment();
}

// A delivery that leaves scope without a result, through an early return or an exception, counts
// as failed. After an explicit Finished this does nothing.
Delivery::~Delivery() { Finished(false); }

// Only the first call counts. For Finished(true) after 300 ms, the gauge drops by 1, the 0.5 s
// bucket and "delivered" each gain 1, and the destructor's later call returns at once.
void Delivery::Finished(bool delivered) {
  if (!open_) return;
  open_ = false;
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
  Metrics& m = metrics();
  m.InFlight(channel_).Decrement();
  m.Duration(channel_).Observe(took.count());
  m.Notification(source_, channel_, delivered ? 0 : 1);
}

// Counts as "invalid" and touches neither the in-flight gauge nor the durations, since no Delivery
// was begun. Pass no channel when the recipient has none.
void NotificationRefused(Source source, std::optional<Channel> channel) {
  if (enabled) metrics().Notification(source, channel, 2);
}

void DeliveryRetried(Channel channel) {
  if (enabled) metrics().Retries(channel).Increment();
}

void HttpRequestServed(Listener listener, bool http2, int status) {
  if (enabled) metrics().Requests(listener, http2, status).Increment();
}

// With metrics off the callback is dropped, not kept for later, so listeners must be registered
// after Enable.
void WatchOpenConnections(Listener listener, std::function<std::size_t()> count) {
  if (enabled) metrics().Watch(listener, std::move(count));
}

void AuthRefused(std::string_view reason) {
  if (enabled) metrics().AuthRefused(reason);
}

void KafkaCommitted(bool ok) {
  if (enabled) metrics().Committed(ok);
}

void KafkaGroup(const KafkaGroupState& state) {
  if (enabled) metrics().Group(state);
}

void KafkaAssignment(int partitions, bool settled) {
  if (enabled) metrics().Assignment(partitions, settled);
}

// False while metrics are off, whatever the group is doing, because Assignment is not reached
// then. A caller that waits for this needs metrics enabled.
bool KafkaSettled() { return enabled && metrics().Settled(); }

void PeerUp(Channel channel, const std::string& peer, bool up) {
  if (enabled) metrics().Peers().Up(channel, peer, up);
}

void FailedOver(Channel channel) {
  if (enabled) metrics().Peers().Failovers(channel).Increment();
}

void Paced(Channel channel, std::chrono::nanoseconds waited) {
  // The counter is in seconds as a double, so 1500000000 ns adds 1.5 and waits shorter than a
  // second are not lost.
  if (enabled)
    metrics().Peers().Paced(channel).Increment(std::chrono::duration<double>(waited).count());
}
// The opposite default to KafkaSettled: with metrics off, or before the first statistics arrive,
// the answer is true, so a lack of information is not reported as an outage.
bool KafkaReachable() { return !enabled || metrics().Reachable(); }

void EnableIdempotency() {
  // Does nothing before Enable and is not remembered, so Enable has to come first.
  if (enabled) metrics().AddIdempotency();
}

void IdempotencyDecided(Source source, IdempotencyOutcome outcome) {
  if (enabled) metrics().Idempotency(source, outcome);
}

// Does not check the flag: called while metrics are off, it builds the instance and returns the
// series at their starting values, along with the current process figures.
std::string Exposition() { return metrics().Exposition(); }

}  // namespace tidewell::metrics
