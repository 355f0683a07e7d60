// Media-type parsing, Accept negotiation, path cleaning and the error writer's rules.
#include <gtest/gtest.h>

#include "platform/openapi/debug.hpp"
#include "platform/openapi/error_writer.hpp"
#include "platform/openapi/errors.hpp"
#include "platform/openapi/media_type.hpp"
#include "platform/openapi/paths.hpp"

namespace {

using namespace tidewell::platform::openapi;
namespace http = tidewell::platform::http;

TEST(MediaType, Parsing) {
  // Blanks around the separators are dropped, the type and parameter names are lowered, and a
  // quoted value loses its quotes. The q parameter is kept like the others, which gives two
  // entries.
  auto mt = ParseMediaType(" Application/JSON ; Charset=\"utf-8\" ;q=1");
  ASSERT_TRUE(mt) << mt.error();
  EXPECT_EQ(mt->Essence(), "application/json");
  ASSERT_EQ(mt->params.size(), 2u);
  EXPECT_EQ(mt->params[0], (std::pair<std::string, std::string>{"charset", "utf-8"}));

  // Covers a missing type or subtype, trailing text, a parameter without a name or a value, an
  // unclosed quote, and a character not allowed in a name. "a=1; A=2" fails as a duplicate because
  // names are compared without regard to case.
  for (const char* bad :
       {"", "application", "application/", "/json", "text/plain extra", "text/plain; =x",
        "text/plain; a", "text/plain; a=\"open", "text/plain; a=1; A=2", "text/<b>"})
    EXPECT_FALSE(ParseMediaType(bad)) << bad;
}

// An accept of nullopt means the header is absent, which is kept apart from a header that is
// present but empty. The fallback is the result when no offer is acceptable.
struct NegotiateCase {
  std::optional<std::string> accept;
  std::vector<std::string> offers;
  std::string fallback;
  std::string expected;
};

TEST(MediaType, Negotiation) {
  const std::vector<std::string> json = {"application/json"};
  const std::vector<std::string> two = {"text/plain", "application/json"};
  // A range without q counts as 1, so "text/plain;q=0.5, application/json" picks the second offer.
  // q=0 rules a type out and leads to the fallback, whereas q=2 makes the range invalid: with no
  // range left, the first offer is taken as if there were no header.
  const std::vector<NegotiateCase> cases = {
      {std::nullopt, {"text/plain; charset=x", "application/json"}, "", "text/plain; charset=x"},
      {"", json, "", "application/json"},
      {std::nullopt, {}, "*/*", "*/*"},
      {"text/html", json, "", ""},
      {"text/html", json, "application/json", "application/json"},
      {"application/json;q=0", json, "", ""},
      {"application/json;q=0", json, "fb", "fb"},
      {"*/*", two, "", "text/plain"},
      // Higher quality wins; at equal quality the less wild range; then the first offer.
      {"text/plain;q=0.5, application/json", two, "", "application/json"},
      {"*/*, application/json", two, "", "application/json"},
      {"text/*, application/json", two, "", "application/json"},
      {"*/*;q=0.9, text/*;q=0.9", two, "", "text/plain"},
      {"application/*;q=0.8, */*;q=0.8", two, "", "application/json"},
      {"TEXT/PLAIN", two, "", "text/plain"},
      {"application/json;q=2", json, "fb", "application/json"},  // invalid range ignored
      {"application/json;q=x, text/plain", two, "", "text/plain"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> accept;
    // The view points into the case's own string, which outlives the call; an absent header stays
    // nullopt.
    if (c.accept) accept = *c.accept;
    EXPECT_EQ(NegotiateContentType(accept, c.offers, c.fallback), c.expected)
        << (c.accept ? *c.accept : "(none)");
  }
}

TEST(Paths, CleanAndDecode) {
  // ".." at the root stays at the root, so "/../../a" gives "/a". Cleaning does not decode: in
  // "/a%2F../b" the first segment is the literal "a%2F..", which is not a parent step and is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/", "/a/b"}, {"//a///b", "/a/b"}, {"/a/./b/.", "/a/b"},
      {"/a/../b", "/b"}, {"/../../a", "/a"},  {"/", "/"},
      {"", "/"},         {"/a/b/..", "/a"},   {"/a%2F../b", "/a%2F../b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
  EXPECT_EQ(DecodePath("/swagger%2Ejson"), "/swagger.json");
  // The length 4 is needed because the expected text contains a NUL; without it the string would
  // end after "/a".
  EXPECT_EQ(DecodePath("/a%00b"), std::string("/a\0b", 4));
  // A cut-off or non-hex escape gives no path at all instead of a partly decoded one.
  EXPECT_EQ(DecodePath("/bad%2"), std::nullopt);
  EXPECT_EQ(DecodePath("/bad%zz"), std::nullopt);
}

TEST(Quoting, LikePercentQ) {
  EXPECT_EQ(QuoteText("a\"b\\c"), R"("a\"b\\c")");
  // Newline and tab use their short escapes; other control bytes become \x with two hex digits.
  EXPECT_EQ(QuoteText("\n\t\x01\x7f"), R"("\n\t\x01\x7f")");
  // The first byte is not valid UTF-8 and is written as the four characters \xff, while the
  // two-byte é after it passes through unchanged.
  EXPECT_EQ(QuoteText("\xff"
                      "é"),
            "\"\\xff\xc3\xa9\"");
  EXPECT_EQ(QuoteText(""), "\"\"");
}

http::Request requestWith(std::string method) {
  http::Request r;
  r.method = std::move(method);
  r.target = "/x";
  return r;
}

TEST(ErrorWriter, Rules) {
  struct Case {
    std::string name;
    std::optional<ApiError> error;
    int status;
    std::string body;
  };
  // The status follows the code: below 600 it is the code itself, from 600 up it is 422, and an
  // error without a code gives 500. A composite is searched depth first for its first real error;
  // if it holds none, it is treated like no error at all.
  const std::vector<Case> cases = {
      {"no error", std::nullopt, 500, R"({"code":500,"message":"Unknown error"})"},
      {"empty composite", ApiError::CompositeOf({ApiError::CompositeOf({})}), 500,
       R"({"code":500,"message":"Unknown error"})"},
      {"first of a nested composite",
       ApiError::CompositeOf({ApiError::CompositeOf({}),
                              ApiError::CompositeOf({ApiError::Required("recipient", "body"),
                                                     ApiError::Required("message", "body")})}),
       422, R"({"code":602,"message":"recipient in body is required"})"},
      {"code at 600 or above", ApiError::Coded(600, "x"), 422, R"({"code":600,"message":"x"})"},
      {"code below 600", ApiError::Coded(599, "y"), 599, R"({"code":599,"message":"y"})"},
      {"escaped", ApiError::Coded(418, "<a&b>"), 418,
       R"({"code":418,"message":"\u003ca\u0026b\u003e"})"},
      {"without a code", ApiError::PlainError("boom"), 500, R"({"code":500,"message":"boom"})"},
  };
  for (const auto& c : cases) {
    http::Response rw;
    // A null pointer stands for "no error", which the writer answers with 500 and "Unknown error".
    ServeError(rw, requestWith("GET"), c.error ? &*c.error : nullptr);
    EXPECT_EQ(rw.status, c.status) << c.name;
    EXPECT_EQ(rw.body, c.body) << c.name;
    EXPECT_EQ(rw.Header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(rw.Header("Allow"), std::nullopt) << c.name;
  }

  http::Response head;
  // A 405 carries the permitted methods in Allow, joined by a comma without a blank. As the
  // request is a HEAD, the body stays empty.
  auto notAllowed = ApiError::MethodNotAllowed("head", {"GET", "POST"});
  ServeError(head, requestWith("HEAD"), &notAllowed);
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.Header("Allow"), "GET,POST");
  EXPECT_EQ(head.body, "");
}

TEST(DebugSwitch, Values) {
  EXPECT_FALSE(DebugValueEnables(nullptr));
  for (const char* off : {"", "false", "0"}) EXPECT_FALSE(DebugValueEnables(off)) << off;
  // The comparison is case-sensitive: "false" switches off, but "FALSE" is just another non-empty
  // value and switches on.
  for (const char* on : {"1", "true", "yes", "FALSE"}) EXPECT_TRUE(DebugValueEnables(on)) << on;
}

}  // namespace
