// Why a request was refused a caller, with the text its reply carries.
#pragma once

#include <string>
#include <string_view>

namespace tidewell::auth {

enum class Reason { Missing, Invalid, Expired, Forbidden, Rate };

struct Refusal {
  Reason reason;
  std::string message;  // never holds the credential
};

// The label word of the reason: "missing", "invalid", "expired", "forbidden", "rate".
std::string_view ReasonName(Reason reason);

}  // namespace tidewell::auth
