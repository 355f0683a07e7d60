// One attempt of a delivery as the retry loop sees it: a round through the channel's peers
// in order (the primary, then the fallbacks). For each peer: its circuit breaker, its pacing,
// the send; a passing failure goes on at once to the next peer, with the warning
// "<peer> failed, trying <next>: <error>", and any other result ends the round. With one
// peer, no breaker and no rate, the round is the single send it always was.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "pkg/services/delivery_retry.hpp"
#include "pkg/services/sms_service.hpp"
#include "platform/error/error.hpp"

namespace tidewell::services {

// What a round ends with: the last send's result (or why none was made) and its judgement.
template <class Result>
struct RoundResult {
  Result result;
  AttemptResult judged;
};

// SMS through the primary gateway and SmsAPI.Fallbacks. Every gateway skipped by its
// breaker: the passing failure "all SMS gateways unavailable".
boost::asio::awaitable<RoundResult<SmsResult>> SendSMSRound(
    const std::string& mobileNumber, const std::string& message,
    DeliveryDeadline deadline = std::nullopt);
// E-mail through EmailSMTP's server and EmailSMTP.Fallbacks; "all SMTP servers unavailable".
boost::asio::awaitable<RoundResult<Status>> SendEmailRound(
    const std::string& recipientEmail, const std::string& mailSubject, const std::string& mailBody,
    DeliveryDeadline deadline = std::nullopt);

// True when SMS is on and some gateway has a rate.
bool SmsPaced();
// Deliveries of the whole process waiting for their gateway's turn at this moment; the
// queue intake reads no more while there are any.
int DeliveriesWaitingForTurn();

}  // namespace tidewell::services
