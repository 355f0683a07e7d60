// Retries of deliveries that failed in a way that shows the request was not delivered (no
// connection, a connection broken before the request was written whole, 429, 5xx, an SMTP
// 4xx reply): the first wait is the configured backoff, the later ones double with full
// jitter. A failure after the request (or the mail's data) went out whole without a reply to
// judge is final: its outcome is unknown, and a second attempt could deliver it twice. With
// Delivery.Retries at 0 every delivery is tried once, as without this unit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/services/sms_service.hpp"
#include "pkg/services/utils.hpp"
#include "platform/error/error.hpp"

namespace tidewell::services {

using RetryClock = std::chrono::system_clock;

struct RetryPolicy {
  int retries = 0;  // further attempts after the first
  std::chrono::nanoseconds backoff{std::chrono::seconds(1)};
  std::chrono::nanoseconds backoffMax{std::chrono::seconds(30)};
  DeliveryDeadline deadline;  // no retry whose wait would end past it

  // Config.Delivery as loaded.
  static RetryPolicy Configured();
  // The wait before retry n: backoff for the first, then a random time from 0 up to
  // backoff * 2^(n-1); capped at backoffMax; a server's Retry-After replaces it, capped the same.
  std::chrono::nanoseconds WaitBefore(int retry,
                                      std::optional<std::chrono::nanoseconds> retryAfter) const;
};

// One failed attempt, as the retry loop judges it.
struct AttemptFailure {
  std::string error;            // the text the caller would report
  bool passing = false;         // worth trying again
  bool outcomeUnknown = false;  // final because the request may have been delivered
  std::optional<std::chrono::nanoseconds> retryAfter;
  bool cut = false;  // the stop ended the wait for the next attempt
};

// An attempt that succeeded, or how it failed.
using AttemptResult = std::expected<void, AttemptFailure>;
using Attempt = std::function<boost::asio::awaitable<AttemptResult>()>;

// Runs the attempt until it succeeds, fails for good, the retries are used up or the waits
// are stopped; each wait is a timer on the caller's executor, announced by the warning
// "Retrying <SMS or Email> delivery in <wait> (attempt <n> of <m>): <error>". A failure of
// unknown outcome while retries are left is logged as "<SMS or Email> delivery failed,
// outcome unknown, not retried: <error>".
// Returns the last attempt's result, marked cut when the stop ended its wait.
boost::asio::awaitable<AttemptResult> RunWithRetries(Channel channel, RetryPolicy policy,
                                                     Attempt attempt);

// How an SMS attempt's result is judged: no reply because the request was not delivered,
// 429 and 5xx pass; Retry-After counts on 429 and 503.
AttemptResult JudgeSms(const SmsResult& result, RetryClock::time_point now);
// How an e-mail attempt's error is judged: what the SMTP client found not delivered (no
// connection, a time limit or broken connection before the data's end went out, a 4xx
// reply) passes; every other reply, refusal or failure of unknown outcome is final.
AttemptResult JudgeEmail(const Status& sent);

// A Retry-After value: delay seconds or an HTTP date; nothing when it is neither.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value,
                                                        RetryClock::time_point now);

// SendSMS and SendEmail under the configured retries; the results are those of the last
// attempt. With a deadline, every attempt ends by then and no retry waits past it.
// `cutByStop`, when given, tells whether the stop ended a retry wait, so that the delivery
// neither succeeded nor failed for good.
boost::asio::awaitable<SmsResult> SendSMSWithRetries(std::string mobileNumber, std::string message,
                                                     DeliveryDeadline deadline = std::nullopt,
                                                     bool* cutByStop = nullptr);
// The same with texts the caller keeps alive until it ends: no attempt copies them.
boost::asio::awaitable<SmsResult> SendSMSWithRetriesBorrowing(const std::string& mobileNumber,
                                                              const std::string& message,
                                                              DeliveryDeadline deadline,
                                                              bool* cutByStop);
boost::asio::awaitable<Status> SendEmailWithRetries(std::string recipientEmail,
                                                    std::string mailSubject, std::string mailBody,
                                                    DeliveryDeadline deadline = std::nullopt,
                                                    bool* cutByStop = nullptr);

// The service's stop: every retry wait, present or later, ends at once, so that a waiting
// delivery ends with its last error. Safe from any thread.
void StopRetryWaits();
// The stop with a grace period: waits that end by the deadline go on, every other wait,
// present or later, ends at once.
void StopRetryWaits(std::chrono::steady_clock::time_point deadline);
// Lets retry waits run again (tests that stop and go on in one process).
void ResumeRetryWaitsForTesting();

}  // namespace tidewell::services
