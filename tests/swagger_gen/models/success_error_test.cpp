/*
 * Runs one set of tests on both Success and Error, covering JSON output, reading back and the
 * check for required members. Each test body is instantiated once per type in ReplyRecords, with
 * TypeParam as the record, so a rule broken in one type fails under that type alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>

#include "swagger_gen/models/error.hpp"
#include "swagger_gen/models/success.hpp"

namespace tidewell::models {
namespace {

using platform::openapi::ErrorKind;

// Success and Error share their shape and rules.
template <typename Record>
class ReplyRecord : public testing::Test {};
using ReplyRecords = testing::Types<Success, Error>;
TYPED_TEST_SUITE(ReplyRecord, ReplyRecords);

TYPED_TEST(ReplyRecord, Marshal) {
  // The extra parentheses stop the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(*(TypeParam{"200", "ok"}.MarshalBinary()), R"({"code":"200","message":"ok"})");
  EXPECT_EQ(*TypeParam{}.MarshalBinary(), R"({"code":null,"message":null})");
  EXPECT_EQ(*(TypeParam{"400", "a<b>&"}.MarshalBinary()),
            R"({"code":"400","message":"a\u003cb\u003e\u0026"})");
}

TYPED_TEST(ReplyRecord, Unmarshal) {
  TypeParam r{"1", "2"};
  // Covers any-case keys and a trailing NUL in one input.
  EXPECT_EQ(r.UnmarshalBinary(std::string(R"({"CODE":"400","message":"bad"})") + '\0'),
            tidewell::Status{});
  EXPECT_EQ(r.Code, "400");
  EXPECT_EQ(r.Message, "bad");
  // r still holds "bad" from the reading before, so this shows that a missing member is reset.
  EXPECT_EQ(r.UnmarshalBinary(R"({"code":"200"})"), tidewell::Status{});
  EXPECT_EQ(r.Code, "200");
  EXPECT_EQ(r.Message, std::nullopt);

  // Errors leave the receiver as it was.
  for (const char* bad : {R"({"code":200,"message":"x"})", "{", "{} {}", "\"s\""}) {
    TypeParam kept{"k", "m"};
    EXPECT_FALSE(kept.UnmarshalBinary(bad)) << bad;
    EXPECT_EQ(kept.Code, "k");
    EXPECT_EQ(kept.Message, "m");
  }
  // The error text names the record type, the one place where the expectation depends on
  // TypeParam.
  TypeParam kept{"k", "m"};
  const auto read = kept.UnmarshalBinary(R"({"code":200})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, std::string("json: cannot unmarshal number into field ") +
                                      (std::is_same_v<TypeParam, Success> ? "Success" : "Error") +
                                      ".code of type string");
}

TYPED_TEST(ReplyRecord, ValidateCodeThenMessage) {
  // Empty strings count as present.
  EXPECT_FALSE((TypeParam{"", ""}.Validate().has_value()));
  const auto one = TypeParam{"200", std::nullopt}.Validate();
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->errors.size(), 1u);
  EXPECT_EQ(one->errors[0].message, "message in body is required");

  // With both members unset the order is fixed: code first, then message.
  const auto both = TypeParam{}.Validate();
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->kind, ErrorKind::Composite);
  EXPECT_EQ(both->code, 422);
  EXPECT_EQ(both->message, "validation failure list");
  ASSERT_EQ(both->errors.size(), 2u);
  EXPECT_EQ(both->errors[0].message, "code in body is required");
  EXPECT_EQ(both->errors[0].name, "code");
  EXPECT_EQ(both->errors[0].in, "body");
  EXPECT_EQ(both->errors[0].code, 602);
  EXPECT_EQ(both->errors[1].message, "message in body is required");
}

}  // namespace
}  // namespace tidewell::models
