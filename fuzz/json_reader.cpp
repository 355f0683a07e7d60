// The JSON reader on any text, with the writer behind it: whatever the reader accepts is
// written as text that reads back to the same value and is written again byte for byte
// the same, in valid UTF-8; the whole-text and first-value readings agree.
#include "platform/json/json_reader.hpp"

#include <boost/json/value.hpp>

#include "fuzz_check.hpp"
#include "platform/json/json_writer.hpp"

namespace json = tidewell::platform::json;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void checkWritten(const boost::json::value& value) {
  for (bool escapeHtml : {true, false}) {
    const std::string written = json::Write(value, {.escapeHtml = escapeHtml});
    FUZZ_CHECK(json::ReplaceInvalidUtf8(written) == written);
    const auto again = json::ParseWhole(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == value);
    FUZZ_CHECK(json::Write(*again, {.escapeHtml = escapeHtml}) == written);
  }
  (void)json::PrintValue(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tidewell::fuzz::AsText(data, size);
  const auto whole = json::ParseWhole(text);
  std::size_t consumed = size + 1;
  const auto first = json::ParseFirst(text, &consumed);
  FUZZ_CHECK(consumed <= size);

  if (!whole) FUZZ_CHECK(!whole.error().message.empty());
  if (!first) {
    FUZZ_CHECK(!first.error().message.empty());
    FUZZ_CHECK(!whole.has_value());
    return 0;
  }
  // The first value, read alone, is the same value; whole text is that value and space.
  const auto alone = json::ParseWhole(text.substr(0, consumed));
  FUZZ_CHECK(alone.has_value() && *alone == *first);
  bool onlySpaceAfter = true;
  for (char c : text.substr(consumed)) onlySpaceAfter = onlySpaceAfter && isSpace(c);
  FUZZ_CHECK(whole.has_value() == onlySpaceAfter);
  if (whole) FUZZ_CHECK(*whole == *first);
  checkWritten(*first);
  return 0;
}
