// The text templates. The input is a template text, a NUL byte, and a message. A parse
// error names the template and a line; a parsed template without actions is its own
// output; JSON escaping changes only what needs it; and a message of any bytes put into a
// JSON body by the template keeps the body well-formed, reading back as the message.
#include "platform/texttemplate/text_template.hpp"

#include <map>
#include <string>

#include "fuzz_check.hpp"
#include "platform/json/json_reader.hpp"
#include "platform/json/json_writer.hpp"

using tidewell::platform::texttemplate::Escape;
using tidewell::platform::texttemplate::Template;
namespace json = tidewell::platform::json;

namespace {

bool needsJsonEscape(std::string_view text) {
  for (char c : text) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

// The message into a body like the SMS gateway's, through the template.
void checkJsonBody(std::string_view message) {
  static const auto body = Template::Parse(
      "body", "{\"to\":\"{{ .to }}\",\n  \"message\":\"{{- .message -}}\" {{/* c */}}}");
  FUZZ_CHECK(body.has_value());
  const std::map<std::string, std::string> data{{"to", "12345"}, {"message", std::string(message)}};
  const auto out = body->Execute(data, Escape::JsonText);
  FUZZ_CHECK(out.has_value());
  const auto value = json::ParseWhole(*out);
  FUZZ_CHECK(value.has_value() && value->is_object());
  const auto* read = value->as_object().if_contains("message");
  FUZZ_CHECK(read != nullptr && read->is_string());
  FUZZ_CHECK(std::string_view(read->as_string()) == json::ReplaceInvalidUtf8(message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [text, message] = tidewell::fuzz::TwoTexts(data, size);
  checkJsonBody(message);

  const auto parsed = Template::Parse("fuzz", text);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().message.starts_with("template: fuzz:"));
    FUZZ_CHECK(text.find("{{") != std::string_view::npos);
    return 0;
  }
  const std::map<std::string, std::string> values{{"message", std::string(message)},
                                                  {"to", "12345"}};
  const auto plain = parsed->Execute(values, Escape::None);
  const auto escaped = parsed->Execute(values, Escape::JsonText);
  FUZZ_CHECK(plain.has_value() && escaped.has_value());
  if (text.find("{{") == std::string_view::npos) FUZZ_CHECK(*plain == text);
  if (!needsJsonEscape(message)) FUZZ_CHECK(*plain == *escaped);
  return 0;
}
