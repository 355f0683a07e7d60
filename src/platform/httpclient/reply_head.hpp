// The reply-head reader of the client's own connections: where a reply head ends in what
// has been read, the bounds on heads, lines, chunk lines and trailers (libcurl's), and the
// head rewritten into the strict form the reply parser reads (CR LF line ends, a blank
// before an empty reason phrase), as libcurl accepts both forms. Plain text in, facts out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tidewell::platform::httpclient {

// libcurl's bound on one reply's head. Its bound on each line (100 KiB) is more than the
// parser can hold in one field, which throws out of the reactor past 64 KiB: a longer line
// is refused before the parser sees it.
inline constexpr std::size_t kMaxReplyHeaderBytes = 300 * 1024;
inline constexpr std::size_t kMaxReplyHeaderLineBytes = 0xffff;
inline constexpr std::size_t kMaxChunkLineBytes = 4096;  // size and extensions of one chunk
// What a connection's read buffer may hold: a reply head or trailer past its bound, twice
// over once its bare line feeds are made CR LF, or a chunk line past its own, is refused
// before the buffer grows further.
inline constexpr std::size_t kMaxReplyBufferBytes = 1u << 20;

// Where a reply head ends (just after its empty line), or npos while it is incomplete. Its
// lines may end in a bare line feed, which libcurl accepts.
std::size_t ReplyHeadEnd(std::string_view data);

// The length of the longest line (without its line feed).
std::size_t LongestLine(std::string_view text);

// A complete reply head in the form the parser reads, or nothing when it is in it already:
// every line ended by CR LF, and a status line without reason phrase ("HTTP/1.1 200") given
// the blank before its empty reason.
std::optional<std::string> StrictReplyHead(std::string_view head);

// What the buffered start of a reply holds.
struct ReplyHead {
  enum class State { incomplete, lineTooLong, complete };
  State state = State::incomplete;
  std::size_t end = 0;                // complete: where the head ends
  std::optional<std::string> strict;  // complete: the head in the parser's form, if it differs
};
ReplyHead ReadReplyHead(std::string_view buffered);

// Whether a chunk line is past its bound: `extensions` is the parser's view of the line's
// extensions inside `buffered`, which holds the whole line; the size before it counts too,
// leading zeros and all.
bool ChunkLineTooLong(std::string_view buffered, std::string_view extensions);

// Whether the trailer at the start of `rest` (what is buffered after the last chunk's line)
// is past the head's bound or holds a line past the line bound.
bool TrailerTooLarge(std::string_view rest);

}  // namespace tidewell::platform::httpclient
