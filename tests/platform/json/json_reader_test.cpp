#include "platform/json/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json_writer.hpp"

namespace tidewell::platform::json {
namespace {

TEST(JsonRead, WholeTextRoundTrips) {
  struct Case {
    std::string text;
    std::string written;  // Write of the value read
  };
  const Case cases[] = {
      {R"( {"b":[1, 2.50, -0, 1E2], "a":{"x":null}} )", R"({"a":{"x":null},"b":[1,2.5,-0,100]})"},
      {"12345678901234567", "12345678901234568"},  // every number goes through a double
      {"919876543210", "919876543210"},
      {"18446744073709551616", "18446744073709552000"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      // Correctly rounded: the nearest double, not an approximation of it.
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"9007199254740993", "9007199254740992"},
      // Too small for a double: rounds to zero (keeping the sign) like any other number.
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"[2.4e-324,2.5e-324,4.9e-325]", "[0,5e-324,0]"},
      {"0.00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000001",
       "0"},
      {"123e-500", "0"},
      {R"("\u00e9\ud83d\ude00\n")", "\"\xC3\xA9\xF0\x9F\x98\x80\\n\""},
      // Invalid UTF-8 inside a text is replaced by U+FFFD on reading.
      {"\"a\xFF\"", "\"a\xEF\xBF\xBD\""},
      // An escape of half a surrogate pair is well-formed JSON: it reads as U+FFFD, alone or
      // beside a whole pair, in texts and keys alike.
      {R"("\ud800")", "\"\xEF\xBF\xBD\""},
      {R"("a\udc00b")", "\"a\xEF\xBF\xBD" "b\""},
      {R"("\ud800\u0041\ud800\ud800\udc00\ud83d\n")",
       "\"\xEF\xBF\xBD" "A\xEF\xBF\xBD\xF0\x90\x80\x80\xEF\xBF\xBD\\n\""},
      {R"({"\uDFFF":["\\ud800","\uD83D\uDE00"]})",
       "{\"\xEF\xBF\xBD\":[\"\\\\ud800\",\"\xF0\x9F\x98\x80\"]}"},
      {"[true,false,null]", "[true,false,null]"},
      // A repeated key keeps its later value.
      {R"({"k":1,"K":2,"k":3})", R"({"K":2,"k":3})"},
  };
  for (const auto& c : cases) {
    const auto v = ParseWhole(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message;
    EXPECT_EQ(Write(*v), c.written) << c.text;
    if (v->is_number()) {
      EXPECT_TRUE(v->is_double()) << c.text;
    }
  }
  // The later occurrence of a repeated key also takes the later place.
  const auto dup = ParseWhole(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->get_object().begin()->key(), "b");
}

TEST(JsonRead, Errors) {
  struct Case {
    std::string text;
    std::string whole;  // error of ParseWhole
    std::string first;  // error of ParseFirst, when it fails too
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input", "EOF"},
      {" \n\t ", "unexpected end of JSON input", "EOF"},
      {R"({"a":)", "unexpected end of JSON input", "unexpected EOF"},
      {"[1,2", "unexpected end of JSON input", "unexpected EOF"},
      {R"("abc)", "unexpected end of JSON input", "unexpected EOF"},
      {"hello", "invalid character 'h' looking for beginning of value", ""},
      {"[,]", "invalid character ',' looking for beginning of value", ""},
      {"{,}", "invalid character ',' looking for beginning of object key string", ""},
      {R"({"a" 1})", "invalid character '1' after object key", ""},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", ""},
      {"[1 2]", "invalid character '2' after array element", ""},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", ""},
      {"[nul]", "invalid character ']' in literal null (expecting 'l')", ""},
      {"[1.x]", "invalid character 'x' in numeric literal", ""},
      {"\"a\nb\"", "invalid character '\\n' in string literal", ""},
      {"\"a\x01\"", "invalid character '\\x01' in string literal", ""},
      {"1e400", "number 1e400 is out of range", ""},
      {"-1.5e309", "number -1.5e309 is out of range", ""},
      {"0.001e312", "number 0.001e312 is out of range", ""},
      // An exponent beyond what the parser counts is named as such, not as a stray digit.
      {"[1e99999999999]", "number 1e99999999999 is out of range", ""},
      {R"({"a":-2.5E-9999999999})", "number -2.5E-9999999999 is out of range", ""},
      // Half a surrogate pair is repaired; what else is wrong is still found.
      {R"(["\ud800",x])", "invalid character 'x' looking for beginning of value", ""},
  };
  for (const auto& c : cases) {
    const auto whole = ParseWhole(c.text);
    ASSERT_FALSE(whole.has_value()) << c.text;
    EXPECT_EQ(whole.error().message, c.whole) << c.text;
    const auto first = ParseFirst(c.text);
    ASSERT_FALSE(first.has_value()) << c.text;
    EXPECT_EQ(first.error().message, c.first.empty() ? c.whole : c.first) << c.text;
  }
}

TEST(JsonRead, FirstValueIgnoresTheRestWholeTextRejectsIt) {
  struct Case {
    std::string text;
    std::string value;       // Write of the first value
    std::size_t consumed;    // bytes up to the end of that value
    std::string wholeError;  // ParseWhole's error, empty when it accepts the text
  };
  const Case cases[] = {
      {R"({"a":1} trailing)", R"({"a":1})", 7, "invalid character 't' after top-level value"},
      {R"(  "x"  )", R"("x")", 5, ""},
      {"[1,2]]", "[1,2]", 5, "invalid character ']' after top-level value"},
      {"12abc", "12", 2, "invalid character 'a' after top-level value"},
      {"1 2", "1", 1, "invalid character '2' after top-level value"},
      {"null\n", "null", 4, ""},
      {R"("\ud800" "b")", "\"\xEF\xBF\xBD\"", 8, "invalid character '\"' after top-level value"},
      {R"({}{"b":2})", "{}", 2, "invalid character '{' after top-level value"},
  };
  for (const auto& c : cases) {
    std::size_t consumed = 99;
    const auto first = ParseFirst(c.text, &consumed);
    ASSERT_TRUE(first.has_value()) << c.text << ": " << first.error().message;
    EXPECT_EQ(Write(*first), c.value) << c.text;
    EXPECT_EQ(consumed, c.consumed) << c.text;
    const auto whole = ParseWhole(c.text);
    EXPECT_EQ(whole.has_value() ? "" : whole.error().message, c.wholeError) << c.text;
  }
}

TEST(JsonRead, HostileInput) {
  // Deep nesting is a clean error, never a stack overflow.
  const std::string deep(200000, '[');
  for (const auto& r : {ParseWhole(deep), ParseFirst(deep)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "exceeded max depth");
  }
  // Nesting up to the bound parses, and writing and printing it does not exhaust the stack.
  const std::string nested = std::string(10000, '[') + std::string(10000, ']');
  const auto ok = ParseWhole(nested);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(Write(*ok), nested);
  EXPECT_EQ(PrintValue(*ok), nested);
  EXPECT_FALSE(ParseWhole("[" + nested + "]").has_value());

  // A 1 MB text with escapes survives the round trip.
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = '"';
  const std::string quoted = Quote(big);
  const auto read = ParseWhole(quoted);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->get_string(), big);

  // Invalid UTF-8 everywhere: keys and texts are repaired, never rejected.
  const auto bad = ParseWhole("{\"k\xC3\":\"\xF5\xE2\x82\"}");
  ASSERT_TRUE(bad.has_value()) << bad.error().message;
  EXPECT_EQ(Write(*bad), "{\"k\xEF\xBF\xBD\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace tidewell::platform::json
