/*
 * Runs a delivery's attempts in a loop, with waits in between that the service's stop can end. The
 * send functions hand RunWithRetries a lambda that makes one round, keeps its full result and
 * returns the judged one, from which the loop decides whether to end or to wait. Waits register in
 * one process-wide list that the stop functions reach from other threads. Two deadlines act
 * separately: the delivery's own is checked before a wait starts, the stop's when a wait registers
 * and again when a stop arrives.
 */
#include "pkg/services/delivery_retry.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "config/config.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/services/failover.hpp"
#include "pkg/services/mail_service.hpp"
#include "platform/flags/values.hpp"
#include "platform/log/log.hpp"

namespace tidewell::services {
namespace {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

// The retry waits in progress, so that the service's stop can end them. Each entry is
// cancelled on its own executor, the one its coroutine runs on.
class RetryWaits {
 public:
  using Timer = asio::steady_timer;
  using Deadline = std::chrono::steady_clock::time_point;

  // Registers a wait that ends at `end`; nothing once the stop has come and the wait would
  // end after its deadline.
  std::optional<std::uint64_t> Add(std::shared_ptr<Timer> timer, Deadline end) {
    std::lock_guard lock(mutex_);
    // A wait that ends exactly at the deadline is still allowed, here as in Stop.
    if (stopped_ && end > deadline_) return std::nullopt;
    // Ids count up from 1 and are not reused, so a Remove cannot hit another delivery's wait.
    waits_.emplace(++next_, Wait{std::move(timer), end});
    return next_;
  }
  void Remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    waits_.erase(id);
  }
  // Waits that end by the deadline go on; the others end at once.
  void Stop(Deadline deadline) {
    std::lock_guard lock(mutex_);
    // A repeated stop can only bring the deadline forward: 30 s and then 5 s leaves 5 s, and so
    // does the reverse order. The first stop, or the first after Resume, takes its deadline as
    // given.
    if (!stopped_ || deadline < deadline_) deadline_ = deadline;
    stopped_ = true;
    for (auto& [id, wait] : waits_) {
      if (wait.end <= deadline_) continue;
      // An asio timer must not be used from two threads at once, so the cancel is posted instead
      // of called here. The captured pointer keeps the timer alive even if its coroutine has ended
      // by the time the handler runs.
      asio::post(wait.timer->get_executor(), [timer = wait.timer] { timer->cancel(); });
    }
  }
  void Resume() {
    std::lock_guard lock(mutex_);
    // The old deadline stays but has no effect while stopped_ is false.
    stopped_ = false;
  }

 private:
  struct Wait {
    std::shared_ptr<Timer> timer;
    Deadline end;
  };
  // Guards every member below. Add and Stop take the same lock, so a new wait is either in the
  // list when Stop walks it or sees stopped_ itself.
  mutable std::mutex mutex_;
  bool stopped_ = false;
  Deadline deadline_{};
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Wait> waits_;
};

RetryWaits& retryWaits() {
  static RetryWaits waits;
  return waits;
}

// True when the whole wait passed; false when the stop ended it.
asio::awaitable<bool> waitForRetry(nanoseconds wait) {
  // Shared because both this coroutine and the list hold the timer.
  auto timer = std::make_shared<RetryWaits::Timer>(co_await asio::this_coro::executor, wait);
  std::optional<std::uint64_t> id = retryWaits().Add(timer, timer->expiry());
  if (!id) co_return false;
  boost::system::error_code ec;
  // The error code takes the place of an exception, so a cancelled wait still reaches Remove and
  // leaves no stale entry.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  retryWaits().Remove(*id);
  // A cancelled timer sets ec; an expired one leaves it clear.
  co_return !ec;
}

// Both ends are included. Each thread has its own generator, so no lock is needed, and a limit of
// zero or less gives no wait.
nanoseconds randomUpTo(nanoseconds limit) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  if (limit.count() <= 0) return nanoseconds{0};
  return nanoseconds{std::uniform_int_distribution<std::int64_t>(0, limit.count())(random)};
}

const char* channelName(Channel channel) { return channel == Channel::Sms ? "SMS" : "Email"; }

// A failure without a reply to judge, by what the client saw of the request.
void judgeOutcome(Outcome outcome, AttemptFailure& failure) {
  // Any other outcome leaves both flags false: the failure is final, but RunWithRetries does not
  // warn of an unknown outcome.
  failure.passing = outcome == Outcome::notDelivered;
  failure.outcomeUnknown = outcome == Outcome::unknown;
}

}  // namespace

RetryPolicy RetryPolicy::Configured() {
  const auto& delivery = config::Config.Delivery;
  return RetryPolicy{delivery.Retries, delivery.RetryBackoff, delivery.RetryBackoffMax, {}};
}

nanoseconds RetryPolicy::WaitBefore(int retry, std::optional<nanoseconds> retryAfter) const {
  // With a cap of 30 s, a server asking for 60 s gets 30 s. No jitter is added, and a value of
  // zero means an immediate retry.
  if (retryAfter) return std::min(*retryAfter, backoffMax);
  // The first wait is the configured one exactly; only the later ones are random.
  if (retry <= 1) return std::min(backoff, backoffMax);
  // Doubling stops once past the cap, so the shift cannot overflow.
  nanoseconds ceiling = backoff;
  // With a backoff of 1 s and a cap of 30 s, retry 4 doubles three times and draws from 0 to 8 s;
  // retry 7 stops at 32 s and draws from 0 to 30 s.
  for (int i = 1; i < retry && ceiling < backoffMax; ++i) ceiling *= 2;
  return randomUpTo(std::min(ceiling, backoffMax));
}

asio::awaitable<AttemptResult> RunWithRetries(Channel channel, RetryPolicy policy,
                                              Attempt attempt) {
  // A negative setting counts as no retries; 2 retries make 3 attempts.
  const int attempts = std::max(policy.retries, 0) + 1;
  for (int n = 1;; ++n) {
    AttemptResult result = co_await attempt();
    // Tested before the failure is judged, so the last attempt's error returns without a wait or a
    // warning here.
    if (result || n == attempts) co_return result;
    const AttemptFailure& failure = result.error();
    if (!failure.passing) {
      if (failure.outcomeUnknown) {
        log::Warnf("%s delivery failed, outcome unknown, not retried: %s", channelName(channel),
                   failure.error);
      }
      co_return result;
    }
    // n attempts have failed by now, so n is also the number of the retry about to start.
    nanoseconds wait = policy.WaitBefore(n, failure.retryAfter);
    // A wait ending exactly at the deadline is refused too, as it would leave the attempt no time.
    if (policy.deadline && std::chrono::steady_clock::now() + wait >= *policy.deadline) {
      co_return result;  // the caller could not hear of a later attempt
    }
    log::Warnf("Retrying %s delivery in %s (attempt %d of %d): %s", channelName(channel),
               platform::flags::FormatDuration(wait),
               n + 1, attempts, failure.error);
    if (!co_await waitForRetry(wait)) {
      // The result keeps the last attempt's error; the mark tells the caller that retries were
      // still left.
      result.error().cut = true;
      co_return result;
    }
    // Counted after the wait, so a retry that the stop prevented is not recorded.
    metrics::DeliveryRetried(channel);
  }
}

std::optional<nanoseconds> ParseRetryAfter(std::string_view value, RetryClock::time_point now) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The whole value must be a number: "12x" and "-5" fall through to the date forms, match none
  // and give nothing.
  if (ec == std::errc{} && end == value.data() + value.size() && seconds >= 0) {
    // The limit also keeps the conversion to nanoseconds within 64 bits: 10^9 s is 10^18 ns, while
    // the type ends near 9.2 * 10^18.
    if (seconds > 1'000'000'000) seconds = 1'000'000'000;  // far beyond any cap
    return std::chrono::seconds(seconds);
  }
  if (ec == std::errc::result_out_of_range) return std::chrono::seconds(1'000'000'000);
  // The three date forms HTTP allows; all name GMT.
  const std::string text(value);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Fresh for each format, so fields set by a failed parse do not leak into the next.
    std::tm tm{};
    const char* rest = strptime(text.c_str(), format, &tm);
    if (rest == nullptr || *rest != '\0') continue;
    // timegm reads the fields as UTC; mktime would apply the host's time zone.
    auto at = RetryClock::from_time_t(timegm(&tm));
    // A date 90 s ahead gives 90 s; one already past gives zero, not a negative wait.
    return std::max(nanoseconds{0}, std::chrono::duration_cast<nanoseconds>(at - now));
  }
  return std::nullopt;
}

AttemptResult JudgeSms(const SmsResult& result, RetryClock::time_point now) {
  if (result) return {};
  const SmsFailure& failed = result.error();
  AttemptFailure failure;
  failure.error = failed.error.message;
  // Status 0 means there is no HTTP reply to judge, so the client's own view of the request
  // decides.
  if (failed.status == 0) {
    judgeOutcome(failed.error.outcome, failure);
  } else {
    // So 429 and 503 are tried again, while 400 is final.
    failure.passing = failed.status == 429 || failed.status >= 500;
  }
  // A 500 is retried as well, but on the policy's backoff even if it carries the header.
  if (failed.status == 429 || failed.status == 503) {
    failure.retryAfter = ParseRetryAfter(failed.retryAfter, now);
  }
  return std::unexpected(std::move(failure));
}

// No retryAfter is set here, so e-mail retries follow the backoff alone.
AttemptResult JudgeEmail(const Status& sent) {
  if (sent) return {};
  AttemptFailure failure;
  failure.error = sent.error().message;
  judgeOutcome(sent.error().outcome, failure);
  return std::unexpected(std::move(failure));
}

asio::awaitable<SmsResult> SendSMSWithRetries(std::string mobileNumber, std::string message,
                                              DeliveryDeadline deadline, bool* cutByStop) {
  // Awaited instead of returned directly: the strings belong to this frame and must outlive the
  // sends that borrow them.
  co_return co_await SendSMSWithRetriesBorrowing(mobileNumber, message, deadline, cutByStop);
}

asio::awaitable<SmsResult> SendSMSWithRetriesBorrowing(const std::string& mobileNumber,
                                                       const std::string& message,
                                                       DeliveryDeadline deadline,
                                                       bool* cutByStop) {
  // The loop hands back only the judged result, so each round's full result is kept here and the
  // last one is returned.
  SmsResult last;
  RetryPolicy policy = RetryPolicy::Configured();
  policy.deadline = deadline;
  // The lambda captures by reference, which holds because this frame stays suspended until the
  // loop has ended.
  AttemptResult ended = co_await RunWithRetries(Channel::Sms, policy,
                          [&]() -> asio::awaitable<AttemptResult> {
                            // The deadline goes to the round as well, since the policy's copy only
                            // limits the waits.
                            auto round = co_await SendSMSRound(mobileNumber, message, deadline);
                            last = std::move(round.result);
                            co_return std::move(round.judged);
                          });
  // Written once the loop has ended, and set to false on success too, so the caller's flag holds
  // no old value.
  if (cutByStop) *cutByStop = !ended && ended.error().cut;
  co_return last;
}

asio::awaitable<Status> SendEmailWithRetries(std::string recipientEmail, std::string mailSubject,
                                             std::string mailBody, DeliveryDeadline deadline,
                                             bool* cutByStop) {
  Status last;
  RetryPolicy policy = RetryPolicy::Configured();
  policy.deadline = deadline;
  AttemptResult ended = co_await RunWithRetries(
      Channel::Email, policy, [&]() -> asio::awaitable<AttemptResult> {
        // The strings are this coroutine's own parameters, so each round can use them again.
        auto round = co_await SendEmailRound(recipientEmail, mailSubject, mailBody, deadline);
        last = std::move(round.result);
        co_return std::move(round.judged);
      });
  if (cutByStop) *cutByStop = !ended && ended.error().cut;
  co_return last;
}

// With the present moment as deadline, waits that still have time to run are cancelled and later
// ones are refused.
void StopRetryWaits() { retryWaits().Stop(std::chrono::steady_clock::now()); }

void StopRetryWaits(std::chrono::steady_clock::time_point deadline) {
  retryWaits().Stop(deadline);
}

void ResumeRetryWaitsForTesting() { retryWaits().Resume(); }

}  // namespace tidewell::services
