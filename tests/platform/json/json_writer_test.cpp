/*
 * Pins the exact text of the two renderings of a JSON value: compact JSON from Write and Quote,
 * and the map[...] form from PrintValue and PrintForm. Write sorts object members by key bytes, so
 * its expected strings do not depend on input order. Values come from three sources, and the
 * number kind differs between them: a double passed in directly, Boost's parser, which keeps whole
 * numbers as integers, and ParseWhole, which yields doubles.
 */
#include "platform/json/json_writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/json/json_reader.hpp"

namespace tidewell::platform::json {
namespace {

TEST(JsonWrite, NumbersInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* want;
  };
  // The form changes at fixed bounds: 1e20 is still written out in full while 1e21 takes an
  // exponent, and 0.000001 stays plain while 1e-7 does not. A whole double gets no ".0".
  // 12345678901234567 lies above 2^53, so the nearest double, ending in 68, is what gets written.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {919876543210, "919876543210"},
      {12345678901234567.0, "12345678901234568"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Write(boost::json::value(c.value)), c.want) << c.want;
  }
  // Integer kinds must not pass through a double: the largest uint64 would round up to 2^64 and
  // lose its last digits.
  EXPECT_EQ(Write(boost::json::value(std::int64_t{-42})), "-42");
  EXPECT_EQ(Write(boost::json::value(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
}

TEST(JsonWrite, TextEscapes) {
  struct Case {
    std::string text;
    bool escapeHtml;
    std::string want;
  };
  const Case cases[] = {
      {"plain", true, R"("plain")"},
      {"q\"b\\", true, R"("q\"b\\")"},
      {"\n\r\t", true, R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), true, "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\b\f", true, R"("\u0008\u000c")"},
      {"<a href>&", true, R"("\u003ca href\u003e\u0026")"},
      {"<a href>&", false, R"("<a href>&")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", false, R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true,
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Each byte outside a valid sequence becomes one replacement character.
      {"a\xFF"
       "b",
       true, R"("a\ufffdb")"},
      {"\xE2\x82", true, R"("\ufffd\ufffd")"},                      // cut-short sequence
      {"\xC0\xAF", true, R"("\ufffd\ufffd")"},                      // overlong form
      {"\xED\xA0\x80", true, R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xF4\x90\x80\x80", true, R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.text, c.escapeHtml), c.want) << c.want;
    // The same text as a whole value must come out as Quote writes it, so both routes share one
    // set of expectations.
    EXPECT_EQ(Write(boost::json::value(c.text), {.escapeHtml = c.escapeHtml}), c.want);
  }
}

TEST(JsonWrite, CompactWithMembersSortedAtEveryLevel) {
  const auto v = boost::json::parse(R"( { "to" : "123", "message":"Hi",
      "nested": {"b": [3, {"z":null, "a":true}], "B": false, "a<": "x&y"}, "": [] } )");
  EXPECT_EQ(Write(v), R"({"":[],"message":"Hi","nested":{"B":false,"a\u003c":"x\u0026y",)"
                      R"("b":[3,{"a":true,"z":null}]},"to":"123"})");
  EXPECT_EQ(Write(v, {.escapeHtml = false, .trailingNewline = true}),
            "{\"\":[],\"message\":\"Hi\",\"nested\":{\"B\":false,\"a<\":\"x&y\","
            "\"b\":[3,{\"a\":true,\"z\":null}]},\"to\":\"123\"}\n");
  // Byte order, not letter order: upper case before lower case, UTF-8 after ASCII.
  EXPECT_EQ(Write(boost::json::parse(R"({"\u00e9":1,"b":2,"Z":3,"a":4})")),
            "{\"Z\":3,\"a\":4,\"b\":2,\"\xC3\xA9\":1}");
  EXPECT_EQ(Write(boost::json::value(nullptr)), "null");
  EXPECT_EQ(Write(boost::json::value("msg"), {.escapeHtml = false, .trailingNewline = true}),
            "\"msg\"\n");
}

TEST(JsonPrintForm, Values) {
  struct Case {
    double value;
    const char* want;
  };
  // Here the exponent starts at 1e6 and below 0.0001, and has at least two digits: 1e-05, where
  // Write gives 1e-7 for its small values.
  const Case cases[] = {
      {0, "0"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1e6, "1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {919876543210, "9.1987654321e+11"},
      {-2.5, "-2.5"},
      {1e100, "1e+100"},
      {1.5e-300, "1.5e-300"},
      {999999, "999999"},
      {0.1, "0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrintValue(boost::json::value(c.value)), c.want) << c.want;
  }
}

TEST(JsonPrintForm, MapsAndNesting) {
  EXPECT_EQ(PrintForm(nullptr), "map[]");
  const boost::json::object empty;
  EXPECT_EQ(PrintForm(&empty), "map[]");

  // Numbers as the reader gives them: doubles.
  const auto v =
      *ParseWhole(R"({"id":"x y","a":"SUCCESSFUL","n":null,"t":true,"f":false,"num":1000000,)"
                  R"("list":[1,"two",[],{"k":"v"}],"obj":{"z":1,"B":{}}})");
  // Texts and keys print without quotes, so "x y" cannot be told from two list items. Keys are
  // sorted inside nested maps too.
  EXPECT_EQ(PrintForm(&v.get_object()),
            "map[a:SUCCESSFUL f:false id:x y list:[1 two [] map[k:v]] n:<nil> num:1e+06 "
            "obj:map[B:map[] z:1] t:true]");
  EXPECT_EQ(PrintValue(boost::json::parse(R"(["<&>", null])")), "[<&> <nil>]");
}

}  // namespace
}  // namespace tidewell::platform::json
