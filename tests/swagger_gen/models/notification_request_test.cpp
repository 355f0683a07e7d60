/*
 * Pins how a notification request is read from JSON, checked for required members and written back
 * as JSON or as display text. Decoding yields a status and a record side by side, and the tests
 * check both, because one wrongly typed member does not stop the others from being read.
 * Validation then works on a decoded record, where an unset member differs from an empty one.
 * UnmarshalBinary is held to a stricter rule: the failing inputs here must leave its receiver
 * untouched.
 */
#include "swagger_gen/models/notification_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/json/json_reader.hpp"

namespace tidewell::models {
namespace {

using platform::openapi::ErrorKind;

// Stands for an absent member in the tables; it converts to an empty optional and also compares
// equal to one in EXPECT_EQ.
constexpr std::nullopt_t unset = std::nullopt;

// One row of the decode table. The three members are expected even when error is set, since a
// failed reading may still have filled some of them. Subject is a plain string, so for it missing,
// null and empty all read as "".
struct DecodeCase {
  const char* name;
  std::string text;
  std::optional<std::string> message;
  std::optional<std::string> recipient;
  std::string subject;
  std::optional<std::string> error;  // nullopt: no error expected
};

// The reading's failure as text; nothing when it succeeded.
std::optional<std::string> failureOf(const Status& read) {
  if (read) return std::nullopt;
  return read.error().message;
}

// Every check prints the row's name, because all rows fail on the same source lines.
void expectRecord(const NotificationRequest& r, const DecodeCase& c) {
  EXPECT_EQ(r.Message, c.message) << c.name;
  EXPECT_EQ(r.Recipient, c.recipient) << c.name;
  EXPECT_EQ(r.Subject, c.subject) << c.name;
}

// Each row goes through the same two checks, status and record. The "first type error reported"
// row shows why both matter: subject, message and recipient are all mistyped, the error names
// subject as the first in the text, and the later "Recipient" still delivers "tel:2".
TEST(NotificationRequestDecode, ReadingRules) {
  const DecodeCase cases[] = {
      {"all members", R"({"message":"Hi","recipient":"tel:1","subject":"S"})", "Hi", "tel:1", "S",
       unset},
      {"empty texts are set", R"({"message":"","recipient":""})", "", "", "", unset},
      {"missing and null", R"({"recipient":null,"subject":null})", unset, unset, "", unset},
      {"exact key, else any case", R"({"Message":"a","RECIPIENT":"b","sUbJeCt":"c"})", "a", "b",
       "c", unset},
      {"later duplicate wins", R"({"message":"a","Message":"b","message":"c"})", "c", unset, "",
       unset},
      {"later null unsets", R"({"message":"a","message":null})", unset, unset, "", unset},
      {"unknown keys skipped", R"({"x":{"message":"no"},"message":"m","messages":"no"})", "m",
       unset, "", unset},
      {"top-level null", "null", unset, unset, "", unset},
      {"escapes decoded", R"({"message":"a\"\u00e9\n<&>"})", "a\"\xC3\xA9\n<&>", unset, "", unset},
      // A wrongly typed member is reported, the others keep their values.
      {"number recipient", R"({"recipient":12345,"message":"Hi","subject":"s"})", "Hi", unset, "s",
       "json: cannot unmarshal number into field NotificationRequest.recipient of type string"},
      {"first type error reported",
       R"({"subject":true,"message":{"a":1},"recipient":["x"],"Recipient":"tel:2"})", unset,
       "tel:2", "",
       "json: cannot unmarshal bool into field NotificationRequest.subject of type string"},
      {"object message", R"({"message":{}})", unset, unset, "",
       "json: cannot unmarshal object into field NotificationRequest.message of type string"},
      // Not an object: nothing is set.
      {"top-level array", R"([{"message":"Hi"}])", unset, unset, "",
       "json: cannot unmarshal array into value of type NotificationRequest"},
      {"top-level string", R"("tel:1")", unset, unset, "",
       "json: cannot unmarshal string into value of type NotificationRequest"},
      {"not JSON", "hello", unset, unset, "",
       "invalid character 'h' looking for beginning of value"},
      {"cut short", R"({"message":"Hi")", unset, unset, "", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    const auto d = DecodeNotificationRequest(c.text, DecodeMode::WholeText);
    // Comparing optionals catches both an unexpected error and a missing one.
    EXPECT_EQ(failureOf(d.read), c.error) << c.name;
    expectRecord(d.record, c);
  }
}

// FirstValue stops after one JSON value and accepts what follows; WholeText demands that nothing
// but the value is there.
TEST(NotificationRequestDecode, FirstValueVersusWholeText) {
  const std::string text = R"({"message":"Hi","recipient":"tel:1"} {"message":"next"})";
  const auto first = DecodeNotificationRequest(text, DecodeMode::FirstValue);
  EXPECT_TRUE(first.read) << first.read;
  EXPECT_EQ(first.record.Message, "Hi");
  EXPECT_EQ(first.record.Recipient, "tel:1");

  // The first object is well formed, yet the text behind it makes the whole reading fail, so the
  // record stays blank instead of holding "Hi".
  const auto whole = DecodeNotificationRequest(text, DecodeMode::WholeText);
  EXPECT_EQ(whole.read, Fail("invalid character '{' after top-level value"));
  EXPECT_EQ(whole.record.Message, unset);

  // Input without any value has its own error in each mode, and white space counts as no input.
  for (const char* blank : {"", "  \n"}) {
    EXPECT_EQ(DecodeNotificationRequest(blank, DecodeMode::FirstValue).read, Fail("EOF"));
    EXPECT_EQ(DecodeNotificationRequest(blank, DecodeMode::WholeText).read,
              Fail("unexpected end of JSON input"));
  }
  // Text that ends inside a value gives "unexpected EOF", which callers can tell from the plain
  // "EOF" of blank input.
  EXPECT_EQ(DecodeNotificationRequest(R"({"message":)", DecodeMode::FirstValue).read,
            Fail("unexpected EOF"));
}

// ReadNotificationRequest takes JSON that is already parsed and fills a record owned by the
// caller, with the same any-case key matching as the text decoder.
TEST(NotificationRequestDecode, FromParsedValue) {
  NotificationRequest r;
  EXPECT_EQ(ReadNotificationRequest(*platform::json::ParseWhole(R"({"MESSAGE":"x"})"), r),
            Status{});
  EXPECT_EQ(r.Message, "x");
  // r is reused on purpose: a value that is not an object must fail without clearing the "x" read
  // before.
  EXPECT_EQ(ReadNotificationRequest(boost::json::value(1.5), r),
            Fail("json: cannot unmarshal number into value of type NotificationRequest"));
  EXPECT_EQ(r.Message, "x");
}

// Required means present and not null; an empty string passes. Missing members are reported
// message first, then recipient, and subject is never demanded.
TEST(NotificationRequestValidate, RequiredMembersInOrder) {
  struct Case {
    const char* text;
    std::vector<std::string> errors;  // messages of the held errors, in order
  };
  const Case cases[] = {
      {R"({"message":"","recipient":""})", {}},
      {R"({"message":"Hi","recipient":null})", {"recipient in body is required"}},
      {R"({"recipient":"tel:1"})", {"message in body is required"}},
      {"{}", {"message in body is required", "recipient in body is required"}},
      {"null", {"message in body is required", "recipient in body is required"}},
  };
  for (const auto& c : cases) {
    const auto d = DecodeNotificationRequest(c.text, DecodeMode::WholeText);
    // Stops here if decoding failed, so that a validation result is not judged on a half-read
    // record.
    ASSERT_TRUE(d.read) << c.text << ": " << d.read;
    const auto e = d.record.Validate();
    if (c.errors.empty()) {
      EXPECT_FALSE(e.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.text;
    // The outer error carries only the general text and 422; the details sit in errors, one entry
    // with code 602 for each missing member.
    EXPECT_EQ(e->kind, ErrorKind::Composite);
    EXPECT_EQ(e->code, 422);
    EXPECT_EQ(e->message, "validation failure list");
    ASSERT_EQ(e->errors.size(), c.errors.size()) << c.text;
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      const auto& held = e->errors[i];
      EXPECT_EQ(held.kind, ErrorKind::Validation);
      EXPECT_EQ(held.code, 602);
      EXPECT_EQ(held.message, c.errors[i]);
      // The parts must rebuild the message: "recipient" and "body" give "recipient in body is
      // required".
      EXPECT_EQ(held.name + " in " + held.in + " is required", c.errors[i]);
    }
  }
}

TEST(NotificationRequestJson, MarshalUnmarshalAndRender) {
  struct Case {
    NotificationRequest record;
    const char* json;
    const char* rendered;
  };
  const Case cases[] = {
      {{"Hi", "12345", ""},
       R"({"message":"Hi","recipient":"12345"})",
       "{Message:Hi Recipient:12345 Subject:}"},
      {{unset, unset, ""},
       R"({"message":null,"recipient":null})",
       "{Message:<nil> Recipient:<nil> Subject:}"},
      {{"<b>&", "mailto:a@b", "S \"q\""},
       R"({"message":"\u003cb\u003e\u0026","recipient":"mailto:a@b","subject":"S \"q\""})",
       "{Message:<b>& Recipient:mailto:a@b Subject:S \"q\"}"},
  };
  for (const auto& c : cases) {
    const auto bytes = c.record.MarshalBinary();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, c.json);
    EXPECT_EQ(RenderNotificationRequest(c.record), c.rendered);

    // Starts from "old" in every member, so a member absent from the JSON, such as the empty
    // subject in the first row, must be reset rather than kept.
    NotificationRequest back{"old", "old", "old"};
    EXPECT_EQ(back.UnmarshalBinary(*bytes), Status{}) << c.json;
    EXPECT_EQ(back.Message, c.record.Message);
    EXPECT_EQ(back.Recipient, c.record.Recipient);
    EXPECT_EQ(back.Subject, c.record.Subject);
  }
}

TEST(NotificationRequestJson, UnmarshalStripsNulsAndKeepsReceiverOnError) {
  NotificationRequest r{"m", "r", "s"};
  // Every field is replaced, missing ones become unset or empty.
  const std::string padded = std::string("\0\0", 2) + R"({"message":"new"})" + std::string(1, '\0');
  // The NULs around the object are dropped before parsing. Their explicit lengths matter above, as
  // a literal starting with NUL would otherwise build an empty string.
  EXPECT_EQ(r.UnmarshalBinary(padded), Status{});
  EXPECT_EQ(r.Message, "new");
  EXPECT_EQ(r.Recipient, unset);
  EXPECT_EQ(r.Subject, "");

  // Covers cut-off text, a wrong type, trailing text, a non-object and a NUL inside the object,
  // which is not stripped. The length 7 carries that NUL and the closing brace into the string.
  for (const std::string& bad :
       {std::string("{\"message\":"), std::string("{\"message\":1}"), std::string("{} x"),
        std::string("[]"), std::string("{\"a\":\0}", 7)}) {
    NotificationRequest kept{"m", "r", "s"};
    EXPECT_FALSE(kept.UnmarshalBinary(bad)) << bad;
    EXPECT_EQ(kept.Message, "m");
    EXPECT_EQ(kept.Recipient, "r");
    EXPECT_EQ(kept.Subject, "s");
  }
}

// Checks a message of 1,048,576 bytes, nesting 100,000 arrays deep and a byte that is not UTF-8.
TEST(NotificationRequestDecode, LargeAndHostileBodies) {
  const std::string big(1 << 20, 'm');
  const auto d = DecodeNotificationRequest(R"({"message":")" + big + R"(","recipient":"tel:1"})",
                                           DecodeMode::WholeText);
  EXPECT_TRUE(d.read) << d.read;
  EXPECT_EQ(d.record.Message, big);

  // The nesting sits under the unknown key "x", so the depth limit also holds for values that are
  // skipped. The message before it is well formed but must stay unset.
  const auto deep = DecodeNotificationRequest(
      R"({"message":"m","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
      DecodeMode::FirstValue);
  EXPECT_EQ(deep.read, Fail("exceeded max depth"));
  EXPECT_EQ(deep.record.Message, unset);

  // The byte FF cannot occur in UTF-8; it is replaced by U+FFFD, bytes EF BF BD, and the reading
  // still succeeds.
  const auto utf8 = DecodeNotificationRequest("{\"message\":\"a\xFF\"}", DecodeMode::WholeText);
  EXPECT_TRUE(utf8.read) << utf8.read;
  EXPECT_EQ(utf8.record.Message, "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tidewell::models
