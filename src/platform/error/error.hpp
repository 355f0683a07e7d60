// The one error of the service's operations: a message, and for a failed delivery what the
// failure shows about the request (see Outcome).
//
// An operation with a value returns std::expected<T, Error>; one without returns Status,
// so an error is always the unexpected side and never an "empty" that means success.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <utility>

namespace tidewell {

// What a failed delivery shows about its request. Only a failure that shows the request did
// not reach the peer (no connection, refused or reset before it was fully written, a reply
// saying it was not taken) is `notDelivered` and may be sent again; a failure after the
// request was fully sent without a reply that can be judged is `unknown`. Errors that are no
// delivery's, and replies judged by their own code, stay `unjudged`.
enum class Outcome { unjudged, notDelivered, unknown };

struct Error {
  std::string message;
  Outcome outcome = Outcome::unjudged;

  // Errors are the same when their texts are: the outcome is a judgement beside the text.
  friend bool operator==(const Error& a, const Error& b) { return a.message == b.message; }
  friend std::ostream& operator<<(std::ostream& out, const Error& error) {
    return out << error.message;
  }
};

using Status = std::expected<void, Error>;

// "ok" or the message; test failures and traces show which.
inline std::ostream& operator<<(std::ostream& out, const Status& status) {
  return status ? out << "ok" : out << status.error().message;
}

// `return Fail("...");` from any function returning std::expected<T, Error>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}
inline std::unexpected<Error> Fail(std::string message, Outcome outcome) {
  return std::unexpected<Error>(Error{std::move(message), outcome});
}

// The message of a failed result, or "" when it succeeded; for log lines and replies.
template <class T>
const std::string& MessageOf(const std::expected<T, Error>& result) {
  static const std::string none;
  return result ? none : result.error().message;
}

}  // namespace tidewell
