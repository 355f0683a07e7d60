/*
 * Runs one table of raw recipient strings through the contact type, mobile, email and channel
 * lookups and compares each answer, or its error text, with the row. `show` and `want` put results
 * and expectations into the same "ok:"/"error:" form, so a value and a failure are told apart in a
 * single comparison.
 */
#include "pkg/services/utils.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tidewell::services {
namespace {

// nullopt: the call must fail with its own error text.
struct Case {
  std::string raw;
  std::optional<std::string> contactType;
  std::optional<std::string> mobile;
  std::optional<std::string> email;
};

std::string show(const std::expected<std::string, Error>& r) {
  return r ? "ok:" + *r : "error:" + r.error().message;
}

std::string want(const std::optional<std::string>& v, const char* error) {
  return v ? "ok:" + *v : std::string("error:") + error;
}

TEST(RecipientAddress, Table) {
  // A prefix counts wherever it stands, so "hotel:12345" yields 12345. A value ends at the next
  // prefix of its own kind: "tel:12tel:34" yields 12. Blanks after the value are kept, and mailto:
  // decides the contact type when both prefixes occur.
  const Case cases[] = {
      {"tel:12345", "sms", "12345", std::nullopt},
      {"mailto:ann", "email", std::nullopt, "ann"},
      {"TEL:12345", std::nullopt, std::nullopt, std::nullopt},
      {"hotel:12345", "sms", "12345", std::nullopt},
      {" tel:12345 ", "sms", "12345 ", std::nullopt},
      {"tel:12tel:34", "sms", "12", std::nullopt},
      {"tel:", "sms", "", std::nullopt},
      {"tel:tel:5", "sms", "", std::nullopt},
      {"tel:1 mailto:ann", "email", "1 mailto:ann", "ann"},
      {"mailto:ann tel:1", "email", "1", "ann tel:1"},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"tel:+91 98-76?x=1", "sms", "+91 98-76?x=1", std::nullopt},
      {"mailto:a@b.c mailto:d", "email", std::nullopt, "a@b.c "},
      {"te:l:1 mail:to", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(GetContactType(c.raw)), want(c.contactType, "invalid contact type")) << c.raw;
    EXPECT_EQ(show(GetMobileNumber(c.raw)), want(c.mobile, "mobile number not available")) << c.raw;
    EXPECT_EQ(show(GetEmailId(c.raw)), want(c.email, "email id not available")) << c.raw;
    // The channel is the contact type the delivery paths act on.
    const auto channel = GetChannel(c.raw);
    // A mismatch has to stop the test here, because the branch below reads the contact type out of
    // its optional.
    ASSERT_EQ(channel.has_value(), c.contactType.has_value()) << c.raw;
    if (channel)
      EXPECT_EQ(*channel, *c.contactType == "sms" ? Channel::Sms : Channel::Email) << c.raw;
    else
      EXPECT_EQ(channel.error().message, "invalid contact type") << c.raw;
  }
}

}  // namespace
}  // namespace tidewell::services
