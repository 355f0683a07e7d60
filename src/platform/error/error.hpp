// The one error of the service's operations: a message, nothing else.
//
// An operation with a value returns std::expected<T, Error>; one without returns Status,
// so an error is always the unexpected side and never an "empty" that means success.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <utility>

namespace tidewell {

struct Error {
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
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

// The message of a failed result, or "" when it succeeded; for log lines and replies.
template <class T>
const std::string& MessageOf(const std::expected<T, Error>& result) {
  static const std::string none;
  return result ? none : result.error().message;
}

}  // namespace tidewell
