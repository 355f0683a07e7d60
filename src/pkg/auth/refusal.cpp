/*
 * Turns a refusal reason into its fixed lower-case label; a value outside the enum falls past the
 * switch to "invalid".
 */
#include "pkg/auth/refusal.hpp"

namespace tidewell::auth {

std::string_view ReasonName(Reason reason) {
  switch (reason) {
    case Reason::Missing:
      return "missing";
    case Reason::Invalid:
      return "invalid";
    case Reason::Expired:
      return "expired";
    case Reason::Forbidden:
      return "forbidden";
    case Reason::Rate:
      return "rate";
  }
  return "invalid";
}

}  // namespace tidewell::auth
