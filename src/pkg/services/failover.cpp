#include "pkg/services/failover.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "config/config.hpp"
#include "config/peer_lists.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/services/mail_service.hpp"
#include "pkg/services/peer_set.hpp"
#include "platform/flags/values.hpp"
#include "platform/log/log.hpp"

namespace tidewell::services {
namespace {

namespace asio = boost::asio;
using config::Config;

// The breaker's admission of one attempt, given back however the attempt ends: a trial
// that never reached its peer lets the next delivery try instead.
class Admitted {
 public:
  Admitted(Peer& peer, Peer::Admission admission) : peer_(peer), admission_(admission) {}
  ~Admitted() {
    if (!settled_) peer_.Abandoned(admission_);
  }
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;

  bool Skipped() const { return admission_ == Peer::Admission::Skipped; }
  void Answered() {
    settled_ = true;
    peer_.Answered(admission_);
  }
  void Failed(const BreakerSettings& settings) {
    settled_ = true;
    peer_.Failed(admission_, settings, PeerClock::now());
  }

 private:
  Peer& peer_;
  Peer::Admission admission_;
  bool settled_ = false;
};

template <class Result>
Result failedWith(std::string text);
template <>
SmsResult failedWith<SmsResult>(std::string text) {
  return std::unexpected(SmsFailure{Error{std::move(text), Outcome::notDelivered}, 0, {}});
}
template <>
Status failedWith<Status>(std::string text) {
  return Fail(std::move(text), Outcome::notDelivered);
}

// A failure of the round itself, not of a send: always worth trying again later.
template <class Result>
RoundResult<Result> passingFailure(std::string text) {
  Result result = failedWith<Result>(text);
  return {std::move(result),
          std::unexpected(AttemptFailure{.error = std::move(text), .passing = true})};
}

std::atomic<int> waitingForTurn{0};

// A timer on the delivery's own executor: no thread sleeps.
asio::awaitable<void> waitForTurn(std::chrono::nanoseconds wait) {
  struct Counted {
    Counted() { waitingForTurn.fetch_add(1, std::memory_order_relaxed); }
    ~Counted() { waitingForTurn.fetch_sub(1, std::memory_order_relaxed); }
  } counted;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The round itself. A route gives the number of peers, each peer's state and rate, and the
// send to it; peers are looked up only when the round reaches them.
template <class Result, class Route>
asio::awaitable<RoundResult<Result>> roundThrough(Channel channel, Route route) {
  const BreakerSettings breaker = BreakerSettings::Configured();
  std::optional<RoundResult<Result>> last;
  const Peer* failed = nullptr;
  for (std::size_t i = 0; i < route.Count(); ++i) {
    Peer& peer = route.PeerAt(i);
    Admitted admitted(peer, peer.Admit(breaker, PeerClock::now()));
    if (admitted.Skipped()) continue;
    if (failed != nullptr) {
      log::Warnf("%s failed, trying %s: %s", failed->Described(), peer.Name(),
                 last->judged.error().error);
      metrics::FailedOver(channel);
    }
    if (const double perSecond = route.RateAt(i); perSecond > 0) {
      const auto longest = Config.SmsAPI.RateWait;
      auto wait = peer.ReserveTurn(perSecond, longest, PeerClock::now());
      if (!wait) {
        last = passingFailure<Result>(peer.Described() + " over its rate limit for longer than " +
                                      platform::flags::FormatDuration(longest));
        failed = &peer;
        continue;
      }
      if (wait->count() > 0) {
        co_await waitForTurn(*wait);
        metrics::Paced(channel, *wait);
      }
    }
    RoundResult<Result> tried;
    tried.result = co_await route.Send(i);
    tried.judged = route.Judge(i, peer, tried.result);
    if (tried.judged || !tried.judged.error().passing) {
      admitted.Answered();
      co_return tried;
    }
    admitted.Failed(breaker);
    last = std::move(tried);
    failed = &peer;
  }
  if (!last)
    co_return passingFailure<Result>(channel == Channel::Sms ? "all SMS gateways unavailable"
                                                             : "all SMTP servers unavailable");
  co_return std::move(*last);
}

// The primary gateway, then SmsAPI.Fallbacks; a fallback without a key or template uses
// the primary's.
struct SmsRoute {
  const std::string& mobileNumber;
  const std::string& message;
  DeliveryDeadline deadline;

  std::size_t Count() const { return 1 + Config.SmsAPI.Fallbacks.size(); }
  SmsGatewaySettings GatewayAt(std::size_t i) const {
    SmsGatewaySettings gateway = SmsGatewaySettings::Primary();
    if (i == 0) return gateway;
    const config::SmsGateway& fallback = Config.SmsAPI.Fallbacks[i - 1];
    gateway.URL = fallback.URL;
    if (fallback.AuthKey) gateway.AuthKey = *fallback.AuthKey;
    if (fallback.RequestTemplate) gateway.RequestTemplate = *fallback.RequestTemplate;
    return gateway;
  }
  Peer& PeerAt(std::size_t i) const {
    const std::string& url = i == 0 ? Config.SmsAPI.URL : Config.SmsAPI.Fallbacks[i - 1].URL;
    return PeerFor(Channel::Sms, url, [](const std::string& key) { return PeerNameOfUrl(key); });
  }
  double RateAt(std::size_t i) const {
    const std::string& rate =
        i == 0 ? Config.SmsAPI.RateLimit : Config.SmsAPI.Fallbacks[i - 1].RateLimit;
    return rate.empty() ? 0 : config::ParseRate(rate).value_or(0);
  }
  asio::awaitable<SmsResult> Send(std::size_t i) const {
    return SendSMSBorrowing(mobileNumber, message, GatewayAt(i), deadline);
  }
  AttemptResult Judge(std::size_t i, Peer& peer, const SmsResult& result) const {
    AttemptResult judged = JudgeSms(result, RetryClock::now());
    // A paced gateway that asks for a pause gets it from every delivery.
    if (!result && result.error().status == 429 && !judged && judged.error().retryAfter &&
        RateAt(i) > 0)
      peer.Pause(*judged.error().retryAfter, PeerClock::now());
    return judged;
  }
};

// EmailSMTP's server, then EmailSMTP.Fallbacks, with the same login.
struct EmailRoute {
  const std::string& recipientEmail;
  const std::string& mailSubject;
  const std::string& mailBody;
  DeliveryDeadline deadline;

  std::size_t Count() const { return 1 + Config.EmailSMTP.Fallbacks.size(); }
  config::SmtpServer ServerAt(std::size_t i) const {
    if (i == 0) return {Config.EmailSMTP.Host, Config.EmailSMTP.Port};
    return Config.EmailSMTP.Fallbacks[i - 1];
  }
  Peer& PeerAt(std::size_t i) const {
    const config::SmtpServer server = ServerAt(i);
    return PeerFor(Channel::Email, PeerNameOfServer(server.Host, server.Port),
                   [](const std::string& key) { return key; });
  }
  double RateAt(std::size_t) const { return 0; }
  asio::awaitable<Status> Send(std::size_t i) const {
    return SendEmail(recipientEmail, mailSubject, mailBody, ServerAt(i), deadline);
  }
  AttemptResult Judge(std::size_t, Peer&, const Status& sent) const { return JudgeEmail(sent); }
};

// The one send of a channel without fallbacks, breaker or rate, as it always was.
asio::awaitable<RoundResult<SmsResult>> singleSend(const std::string& mobileNumber,
                                                   const std::string& message,
                                                   DeliveryDeadline deadline) {
  RoundResult<SmsResult> sent;
  sent.result =
      co_await SendSMSBorrowing(mobileNumber, message, SmsGatewaySettings::Primary(), deadline);
  sent.judged = JudgeSms(sent.result, RetryClock::now());
  co_return sent;
}
asio::awaitable<RoundResult<Status>> singleSend(const std::string& recipientEmail,
                                                const std::string& mailSubject,
                                                const std::string& mailBody,
                                                DeliveryDeadline deadline) {
  RoundResult<Status> sent;
  sent.result = co_await SendEmail(recipientEmail, mailSubject, mailBody, deadline);
  sent.judged = JudgeEmail(sent.result);
  co_return sent;
}

}  // namespace

asio::awaitable<RoundResult<SmsResult>> SendSMSRound(const std::string& mobileNumber,
                                                     const std::string& message,
                                                     DeliveryDeadline deadline) {
  const auto& sms = Config.SmsAPI;
  if (!sms.Enable ||
      (sms.Fallbacks.empty() && sms.RateLimit.empty() && Config.Delivery.BreakerFailures <= 0))
    return singleSend(mobileNumber, message, deadline);
  return roundThrough<SmsResult>(Channel::Sms, SmsRoute{mobileNumber, message, deadline});
}

bool SmsPaced() {
  const auto& sms = Config.SmsAPI;
  return sms.Enable && (!sms.RateLimit.empty() ||
                        std::any_of(sms.Fallbacks.begin(), sms.Fallbacks.end(),
                                    [](const auto& g) { return !g.RateLimit.empty(); }));
}

int DeliveriesWaitingForTurn() { return waitingForTurn.load(std::memory_order_relaxed); }

asio::awaitable<RoundResult<Status>> SendEmailRound(const std::string& recipientEmail,
                                                    const std::string& mailSubject,
                                                    const std::string& mailBody,
                                                    DeliveryDeadline deadline) {
  const auto& mail = Config.EmailSMTP;
  if (!mail.Enable || (mail.Fallbacks.empty() && Config.Delivery.BreakerFailures <= 0))
    return singleSend(recipientEmail, mailSubject, mailBody, deadline);
  return roundThrough<Status>(Channel::Email,
                              EmailRoute{recipientEmail, mailSubject, mailBody, deadline});
}

}  // namespace tidewell::services
