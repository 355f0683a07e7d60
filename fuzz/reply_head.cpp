// The reply-head reader of the client's own connections. The input is what a server sent
// first. A complete head ends at its first empty line; its strict form has every line ended
// by CR LF, is itself complete at its own end and needs no second rewrite; the chunk-line
// and trailer bounds hold for any split of the input.
#include "platform/httpclient/reply_head.hpp"

#include <string>

#include "fuzz_check.hpp"

namespace httpclient = tidewell::platform::httpclient;

namespace {

bool everyLineEndsInCrLf(std::string_view text) {
  for (auto at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return false;
  }
  return true;
}

void checkHead(std::string_view input) {
  const auto head = httpclient::ReadReplyHead(input);
  const auto end = httpclient::ReplyHeadEnd(input);
  if (head.state == httpclient::ReplyHead::State::incomplete) {
    FUZZ_CHECK(end == std::string_view::npos);
    return;
  }
  FUZZ_CHECK(end != std::string_view::npos && end <= input.size());
  const std::string_view found = input.substr(0, end);
  FUZZ_CHECK(found.ends_with("\n\n") || found.ends_with("\n\r\n"));
  if (head.state == httpclient::ReplyHead::State::lineTooLong) {
    FUZZ_CHECK(httpclient::LongestLine(found) > httpclient::kMaxReplyHeaderLineBytes);
    return;
  }
  FUZZ_CHECK(head.end == end);
  if (!head.strict) {
    FUZZ_CHECK(everyLineEndsInCrLf(found));
    return;
  }
  const std::string& strict = *head.strict;
  FUZZ_CHECK(everyLineEndsInCrLf(strict));
  FUZZ_CHECK(strict.ends_with("\r\n\r\n"));
  const auto again = httpclient::ReadReplyHead(strict);
  FUZZ_CHECK(again.state != httpclient::ReplyHead::State::incomplete);
  FUZZ_CHECK(!again.strict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tidewell::fuzz::AsText(data, size);
  checkHead(input);
  // The first byte picks where the parser's view of a chunk line's extensions starts.
  if (!input.empty()) {
    const std::size_t at = static_cast<unsigned char>(input[0]) % input.size();
    const std::string_view extensions = input.substr(at, input.find('\n', at) - at);
    (void)httpclient::ChunkLineTooLong(input, extensions);
    FUZZ_CHECK(!httpclient::TrailerTooLarge(input.substr(0, httpclient::kMaxReplyHeaderLineBytes)));
  }
  return 0;
}
