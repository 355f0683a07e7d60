/*
 * Finds the end of a reply head in buffered text, applies the line bound and rewrites loose heads
 * for the parser. ReadReplyHead ties the steps together: nothing is measured or rewritten until
 * the empty line has arrived. The functions keep no state, so a caller passes the buffer again
 * once more has been read.
 */
#include "platform/httpclient/reply_head.hpp"

#include <algorithm>
#include <cctype>

namespace tidewell::platform::httpclient {

std::size_t ReplyHeadEnd(std::string_view data) {
  for (auto at = data.find('\n'); at != std::string_view::npos; at = data.find('\n', at + 1)) {
    // The feed at `at` ends the last header line; a second feed, bare or after a CR, ends the
    // empty line. In "A\n\n" the first feed is at 1 and the head ends at 3.
    if (data.substr(at + 1, 1) == "\n") return at + 2;
    if (data.substr(at + 1, 2) == "\r\n") return at + 3;
  }
  return std::string_view::npos;
}

std::size_t LongestLine(std::string_view text) {
  std::size_t longest = 0;
  for (std::size_t from = 0; from < text.size();) {
    const auto to = std::min(text.find('\n', from), text.size());
    longest = std::max(longest, to - from);
    from = to + 1;
  }
  return longest;
}

std::optional<std::string> StrictReplyHead(std::string_view head) {
  const auto firstEnd = head.find('\n');
  // Needs a head with at least one line feed, as a complete head has; the subtraction drops a CR
  // before it.
  const auto statusLine = head.substr(0, firstEnd - (firstEnd > 0 && head[firstEnd - 1] == '\r'));
  // "HTTP/1.1 200" is 12 characters: 8 for the version, a blank and 3 digits.
  const bool noReason = statusLine.size() == 12 && statusLine.starts_with("HTTP/");
  bool bareFeed = false;
  for (auto at = head.find('\n'); at != std::string_view::npos && !bareFeed;
       at = head.find('\n', at + 1)) {
    bareFeed = at == 0 || head[at - 1] != '\r';
  }
  if (!noReason && !bareFeed) return std::nullopt;
  std::string out;
  out.reserve(head.size() + 32);
  out += statusLine;
  if (noReason) out += ' ';
  // `from` stands on a line feed: each pass writes CR LF for it, then the line after it. "HTTP/1.1
  // 200\n\n" becomes "HTTP/1.1 200 \r\n\r\n"; the last feed has no successor and leaves the loop.
  for (std::size_t from = firstEnd; from < head.size();) {
    const auto to = head.find('\n', from + 1);
    auto line = head.substr(from + 1, (to == std::string_view::npos ? head.size() : to) - from - 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += "\r\n";
    if (to == std::string_view::npos) break;
    out += line;
    from = to;
  }
  return out;
}

ReplyHead ReadReplyHead(std::string_view buffered) {
  ReplyHead head;
  const auto end = ReplyHeadEnd(buffered);
  if (end == std::string_view::npos) return head;
  if (LongestLine(buffered.substr(0, end)) > kMaxReplyHeaderLineBytes) {
    head.state = ReplyHead::State::lineTooLong;
    return head;
  }
  head.state = ReplyHead::State::complete;
  head.end = end;
  head.strict = StrictReplyHead(buffered.substr(0, end));
  return head;
}

bool ChunkLineTooLong(std::string_view buffered, std::string_view extensions) {
  // `extensions` must point into `buffered`, since the walk goes back from it over the hex digits
  // of the size. For ";x=y" within "1a;x=y" it counts 6 bytes.
  const char* begin = buffered.data();
  const char* start = extensions.data();
  while (start > begin && std::isxdigit(static_cast<unsigned char>(start[-1]))) --start;
  return static_cast<std::size_t>(extensions.data() + extensions.size() - start) >
         kMaxChunkLineBytes;
}

bool TrailerTooLarge(std::string_view rest) {
  // While the trailer is incomplete the end is npos and substr takes all of `rest`, so an endless
  // trailer still meets the bounds.
  const std::string_view trailer = rest.substr(0, ReplyHeadEnd(rest));
  return trailer.size() > kMaxReplyHeaderBytes || LongestLine(trailer) > kMaxReplyHeaderLineBytes;
}

}  // namespace tidewell::platform::httpclient
