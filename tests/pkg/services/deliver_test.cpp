#include "pkg/services/deliver.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tidewell::services {
namespace {

std::string show(const std::expected<Route, Error>& route) {
  if (!route) return "error:" + route.error().message;
  return std::string(route->channel == Channel::Sms ? "sms:" : "email:") + route->address;
}

// The two intakes read a recipient that names both channels differently: REST takes "tel:"
// first, the queue takes "mailto:" first; each keeps its own refusal text.
TEST(ChooseChannel, EachIntakeByItsOwnRule) {
  struct Case {
    const char* recipient;
    const char* rest;
    const char* queue;
  };
  const Case cases[] = {
      {"tel:12345", "sms:12345", "sms:12345"},
      {"mailto:ann", "email:ann", "email:ann"},
      {"tel:1 mailto:ann", "sms:1 mailto:ann", "email:ann"},
      {"mailto:ann tel:1", "sms:1", "email:ann tel:1"},
      {"tel:", "sms:", "sms:"},
      {"TEL:1", "error:invalid message type", "error:invalid contact type"},
      {"", "error:invalid message type", "error:invalid contact type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recipient);
    EXPECT_EQ(show(ChooseChannel(c.recipient, Intake::Rest)), c.rest);
    EXPECT_EQ(show(ChooseChannel(c.recipient, Intake::Kafka)), c.queue);
  }
}

}  // namespace
}  // namespace tidewell::services
