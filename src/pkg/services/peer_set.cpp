#include "pkg/services/peer_set.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <map>
#include <memory>
#include <utility>

#include "config/config.hpp"
#include "pkg/metrics/metrics.hpp"
#include "platform/flags/values.hpp"
#include "platform/log/log.hpp"

namespace tidewell::services {

BreakerSettings BreakerSettings::Configured() {
  const auto& delivery = config::Config.Delivery;
  return BreakerSettings{delivery.BreakerFailures, delivery.BreakerCooldown};
}

Peer::Peer(Channel channel, std::string name) : channel_(channel), name_(std::move(name)) {
  metrics::PeerUp(channel_, name_, true);
}

std::string Peer::Described() const {
  return (channel_ == Channel::Sms ? "SMS gateway " : "SMTP server ") + name_;
}

Peer::Admission Peer::Admit(const BreakerSettings& settings, PeerClock::time_point now) {
  if (settings.failures <= 0 || !open_.load(std::memory_order_acquire)) return Admission::Closed;
  std::lock_guard lock(mutex_);
  if (!open_.load(std::memory_order_relaxed)) return Admission::Closed;
  if (trial_ || now < openUntil_) return Admission::Skipped;
  trial_ = true;
  return Admission::Trial;
}

void Peer::Answered(Admission admission) {
  // Nothing to change: no failure counted, not open (the common case takes no lock).
  if (admission == Admission::Closed && failures_.load(std::memory_order_relaxed) == 0 &&
      !open_.load(std::memory_order_acquire))
    return;
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    failures_.store(0, std::memory_order_relaxed);
    if (admission == Admission::Trial) trial_ = false;
    closed = open_.exchange(false, std::memory_order_acq_rel);
    if (closed) metrics::PeerUp(channel_, name_, true);  // in order with the other changes
  }
  if (closed) log::Infof("%s available again", Described());
}

void Peer::Failed(Admission admission, const BreakerSettings& settings, PeerClock::time_point now) {
  if (settings.failures <= 0) return;
  int failures = 0;
  {
    std::lock_guard lock(mutex_);
    failures = failures_.fetch_add(1, std::memory_order_relaxed) + 1;
    // A failed trial opens the breaker again; so does the failure that reaches the count.
    const bool opens = admission == Admission::Trial ||
                       (!open_.load(std::memory_order_relaxed) && failures >= settings.failures);
    if (admission == Admission::Trial) trial_ = false;
    if (!opens) return;
    openUntil_ = now + settings.cooldown;
    open_.store(true, std::memory_order_release);
    metrics::PeerUp(channel_, name_, false);
  }
  log::Warnf("%s unavailable for %s after %d failures", Described(),
             platform::flags::FormatDuration(settings.cooldown), failures);
}

void Peer::Abandoned(Admission admission) {
  if (admission != Admission::Trial) return;
  std::lock_guard lock(mutex_);
  trial_ = false;
}

std::optional<std::chrono::nanoseconds> Peer::ReserveTurn(double perSecond,
                                                          std::chrono::nanoseconds maxWait,
                                                          PeerClock::time_point now) {
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / perSecond));
  std::lock_guard lock(mutex_);
  const PeerClock::time_point turn = std::max({now, nextTurn_, pausedUntil_});
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(turn - now);
  if (wait > maxWait) return std::nullopt;
  nextTurn_ = turn + interval;
  return wait;
}

void Peer::Pause(std::chrono::nanoseconds pause, PeerClock::time_point now) {
  std::lock_guard lock(mutex_);
  pausedUntil_ = std::max(pausedUntil_, now + pause);
}

Peer& PeerFor(Channel channel, const std::string& key, PeerNameOf nameOf) {
  using Key = std::pair<Channel, std::string>;
  // Each thread remembers the peers it has found, so that a delivery takes no shared lock.
  thread_local std::map<Key, Peer*> known;
  Key wanted{channel, key};
  if (auto it = known.find(wanted); it != known.end()) return *it->second;
  static std::mutex mutex;  // guards peers; held for one lookup
  static std::map<Key, std::unique_ptr<Peer>> peers;
  Peer* peer = nullptr;
  {
    std::lock_guard lock(mutex);
    auto [it, fresh] = peers.try_emplace(wanted);
    if (fresh) it->second = std::make_unique<Peer>(channel, nameOf(key));
    peer = it->second.get();
  }
  known.emplace(std::move(wanted), peer);
  return *peer;
}

std::string PeerNameOfUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return "invalid URL";
  std::string port(parsed->port());
  if (port.empty()) {
    port = parsed->scheme_id() == boost::urls::scheme::https  ? "443"
           : parsed->scheme_id() == boost::urls::scheme::http ? "80"
                                                              : "";
  }
  std::string host(parsed->encoded_host());
  return port.empty() ? host : host + ":" + port;
}

std::string PeerNameOfServer(std::string_view host, std::string_view port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::string(port);
}

}  // namespace tidewell::services
