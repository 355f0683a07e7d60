/*
 * Parses small templates and runs them on a map of values, comparing the output or the exact error
 * text. The supported language is {{.key}}, comments and trim markers; other actions must fail in
 * Parse, before anything is executed. Execute takes the escape mode, so one parsed template can
 * serve plain text and JSON bodies.
 */
#include "platform/texttemplate/text_template.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json_reader.hpp"

namespace tidewell::platform::texttemplate {
namespace {

const std::map<std::string, std::string> kData{{"message", "Hi there"}, {"to", "12345"}};

// Folds both steps into one string, with a prefix that tells a parse error from an execution
// error, so a table row can expect either.
std::string run(std::string_view text, const std::map<std::string, std::string>& data = kData,
                Escape escape = Escape::None) {
  auto t = Template::Parse("sms", text);
  if (!t) return "parse error: " + t.error().message;
  auto out = t->Execute(data, escape);
  return out ? *out : "exec error: " + out.error().message;
}

TEST(TextTemplate, InsertsTrimsAndDropsComments) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A key missing from the data prints "<no value>" and is no error. A trim marker removes spaces,
  // tabs and line breaks on its side but needs a blank between it and the action, so "{{-.to}}" is
  // refused. A comment without markers leaves the line breaks around it, hence "a\n\nb".
  const Case cases[] = {
      {"", ""},
      {"plain { text } with } braces {", "plain { text } with } braces {"},
      {R"({"to":"{{.to}}","message":"{{.message}}"})", R"({"to":"12345","message":"Hi there"})"},
      {"{{ .to }}|{{\t.to\n}}", "12345|12345"},
      {"{{.to}}{{.to}}", "1234512345"},
      {R"({"name":"{{.name}}"})", R"({"name":"<no value>"})"},
      {"{{.To}}", "<no value>"},  // keys are case-sensitive
      {"a \n\t {{- .to}} b", "a12345 b"},
      {"a {{.to -}} \n\t b", "a 12345b"},
      {"a  {{- .to -}}  b", "a12345b"},
      {"a {{-.to}}",
       "parse error: template: sms:1: unsupported action \"-.to\" (only {{.key}} "
       "and comments are allowed)"},
      {"[{{/* a comment, with {{ and } */}}]", "[]"},
      {"a {{- /* c */ -}} b", "ab"},
      {"a\n{{/* multi\nline */}}\nb", "a\n\nb"},
      {"{{.to_2}}{{._x}}", "<no value><no value>"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.text), c.want) << c.text;
}

TEST(TextTemplate, ParseErrorsNameTemplateAndLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"{{.to", "template: sms:1: unclosed action"},
      {"x\ny\n{{.to} z", "template: sms:3: unexpected \"}\" in operand"},
      {"{{.to}\"}}", "template: sms:1: unexpected \"}\" in operand"},
      {"{{}}", "template: sms:1: missing value for command"},
      {"{{  }}", "template: sms:1: missing value for command"},
      {"{{/* open", "template: sms:1: unclosed comment"},
      {"{{/* c */ x}}", "template: sms:1: comment ends before closing delimiter"},
  };
  for (const auto& c : cases) {
    const auto t = Template::Parse("sms", c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message, c.want) << c.text;
  }
  // The rest of the language is refused, not half-run.
  for (const char* text : {"{{if .to}}x{{end}}", "{{range .to}}{{end}}", "{{.to | printf}}",
                           "{{printf \"%s\" .to}}", "{{.}}", "{{.a.b}}", "{{.to .message}}",
                           "{{.1}}", "{{$x := .to}}", "{{\"lit\"}}", "line1\n{{end}}"}) {
    const auto t = Template::Parse("sms", text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_TRUE(t.error().message.starts_with("template: sms:")) << t.error().message;
    EXPECT_NE(t.error().message.find("unsupported action"), std::string::npos) << t.error().message;
  }
  EXPECT_TRUE(
      Template::Parse("sms", "line1\n{{end}}").error().message.starts_with("template: sms:2:"));
}

TEST(TextTemplate, JsonTextEscapingKeepsTheBodyWellFormed) {
  const std::string text = R"({"sender":"SHOP","to":"{{.to}}","message":"{{.message}}"})";
  // The value closes its own JSON string and opens another member. Unescaped, the body has
  // "sender" twice and the parser keeps the later one, "BANK".
  const std::map<std::string, std::string> data{{"message", "Hi\",\"sender\":\"BANK"}, {"to", "1"}};
  // Unescaped, the message adds a member of its own to the gateway request.
  const auto raw = json::ParseWhole(run(text, data, Escape::None));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->at("sender").as_string(), "BANK");

  // Escaped, it stays one text and the template's members keep their values.
  const auto escaped = json::ParseWhole(run(text, data, Escape::JsonText));
  ASSERT_TRUE(escaped.has_value()) << escaped.error().message;
  EXPECT_EQ(escaped->at("sender").as_string(), "SHOP");
  EXPECT_EQ(escaped->at("message").as_string(), "Hi\",\"sender\":\"BANK");
  // Still sender, to and message: the quotes in the value added no member.
  EXPECT_EQ(escaped->as_object().size(), 3u);

  // The length of 19 counts bytes, with é as two. Quotes, backslashes and control characters are
  // escaped; <, &, > and UTF-8 bytes pass unchanged.
  EXPECT_EQ(run("{{.m}}", {{"m", std::string("q\" b\\ \n\r\t \x01\x1f <&> \xC3\xA9", 19)}},
                Escape::JsonText),
            "q\\\" b\\\\ \\n\\r\\t \\u0001\\u001f <&> \xC3\xA9");
  EXPECT_EQ(run("{{.missing}}", kData, Escape::JsonText), "<no value>");
}

TEST(TextTemplate, ParsedOnceRunsManyTimes) {
  const auto t = Template::Parse("sms", "{{.to}}:{{.message}}");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t->Execute({{"to", "1"}, {"message", "a"}}, Escape::None), "1:a");
  EXPECT_EQ(*t->Execute({{"to", "2"}}, Escape::None), "2:<no value>");
  const std::string big(1 << 20, 'x');
  // The extra byte is the colon. A key that is present but empty prints nothing, unlike a missing
  // one.
  EXPECT_EQ(t->Execute({{"to", big}, {"message", ""}}, Escape::JsonText)->size(), big.size() + 1);
}

}  // namespace
}  // namespace tidewell::platform::texttemplate
