// One notification's delivery, the same step for both intakes (the REST handler and the
// queue intake): the channel and address taken from the recipient, the refusal of a request
// that cannot be delivered, the metrics record, the send under the retry policy, the lines
// logged, and an outcome that carries what the caller replies or reports.
//
// Two things differ by intake, and each is written once, here and in deliver.cpp:
// - the channel choice (ChooseChannel), for a recipient that names both channels;
// - the words each intake logs: REST replies with the outcome and logs sends only; the queue
//   has no one to answer, so it logs refusals too, and its successes at debug level only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/metrics/metrics.hpp"
#include "pkg/services/utils.hpp"
#include "platform/error/error.hpp"
#include "swagger_gen/models/notification_request.hpp"

namespace tidewell::services {

using Intake = metrics::Source;

// Where a notification goes: its channel and the address on it.
struct Route {
  Channel channel;
  std::string address;
};

// The channel a recipient names, by the intake's rule:
// - Rest:  "tel:" anywhere selects SMS, else "mailto:" e-mail; neither is the error
//          "invalid message type".
// - Kafka: GetChannel's: "mailto:" anywhere selects e-mail, else "tel:" SMS; neither is the
//          error "invalid contact type".
// The address is the text after the chosen marker (GetMobileNumber, GetEmailId).
std::expected<Route, Error> ChooseChannel(std::string_view recipient, Intake intake);

// What the caller adds to a delivery.
struct DeliveryContext {
  DeliveryDeadline deadline;  // REST: the delivery ends before the reply's write timeout
  // The queue's message position, named first in the delivery's error lines (concurrent
  // deliveries mix their lines); empty: the lines as they stand.
  std::string position;
  // Runs once an SMS's number is known, just before its send (REST's sent-message log).
  std::function<void(const std::string& number, const std::string& message)> beforeSms;
};

struct DeliveryOutcome {
  enum class Result { Delivered, Refused, Failed };
  Result result = Result::Failed;
  // Delivered: the REST reply's text, "Successfully sent SMS <the gateway reply's print
  // form>" or "Successfully sent Email "; Refused or Failed: the error.
  std::string text;
  Outcome outcome = Outcome::unjudged;  // Failed: what the failure shows about the request
  bool cut = false;                     // Failed: the stop ended a retry wait

  bool Delivered() const { return result == Result::Delivered; }
};

// Delivers the request over the channel its recipient names. A request with no channel or
// no message is refused (counted as refused, nothing sent). Faults of the send propagate.
boost::asio::awaitable<DeliveryOutcome> Deliver(models::NotificationRequest request, Intake intake,
                                                DeliveryContext context);

// A delivery's error line, with the message's position first when one is given.
void LogDeliveryError(std::string_view position, std::string_view line);

}  // namespace tidewell::services
