// The HTTP/1.1 request parser on requests held in memory.
#include "platform/httpserver/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>

namespace tidewell::platform::httpserver {
namespace {

namespace bhttp = boost::beast::http;

// Checks the request parser in two ways: whole requests go through ParseRequest in one call, and
// requests arriving in pieces go through a RequestParser fed from a growing buffer. In the second
// kind the test owns the buffer. It appends bytes, calls Feed and erases from the front as many
// bytes as Feed returns, so whatever the parser leaves is offered again together with the next
// piece. The code need_more only asks for more input, while another error is final. Where a
// request is meant to complete, Done is checked before the record is read through Get.
TEST(RequestParser, RequestsAndRefusals) {
  // Fits the header limit of 250000 once but not twice: one copy makes the field and trailer rows
  // that pass, two copies (400000 bytes) the trailer rows that are refused.
  const std::string big(200000, 'x');
  // A POST with the given Transfer-Encoding value and, by default, the chunked body "ab".
  auto coded = [](const std::string& coding, const std::string& body = "2\r\nab\r\n0\r\n\r\n") {
    // The coding is pasted in unescaped, so a value holding a line break adds a field:
    // "chunked\r\nTransfer-Encoding: chunked" gives two Transfer-Encoding lines.
    return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<bhttp::error> error;  // nothing: parsed
    // Compared on success only. A row that parses and leaves this out therefore also states that
    // the body must come out empty.
    std::string body = "";
  } cases[] = {
      {"plain GET", "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", {}},
      {"field of 200 kB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", {}},
      {"field name of 70 kB", "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": v\r\n\r\n", {}},
      {"header over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(300000, 'x') + "\r\n\r\n",
       bhttp::error::header_limit},
      {"declared body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", {}, "hello"},
      {"chunked body",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       {},
       "abcde"},
      {"chunked in any case, with blanks", coded(" Chunked "), {}, "ab"},
      // Framing other than one chunked coding is refused, not read as a body-less request
      // whose body would then pass for the next request.
      {"coding other than chunked", coded("gzip", "GET /smuggled HTTP/1.1\r\n\r\n"),
       bhttp::error::bad_transfer_encoding},
      {"coding other than chunked, with a length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nab",
       bhttp::error::bad_transfer_encoding},
      {"chunked twice in one field", coded("chunked, chunked"),
       bhttp::error::bad_transfer_encoding},
      {"chunked twice in two fields", coded("chunked\r\nTransfer-Encoding: chunked"),
       bhttp::error::bad_transfer_encoding},
      {"another coding before chunked", coded("gzip, chunked"),
       bhttp::error::bad_transfer_encoding},
      {"chunked with a parameter", coded("chunked;x=1"), bhttp::error::bad_transfer_encoding},
      {"declared body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n",
       bhttp::error::body_limit},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'b') +
           "\r\n0\r\n\r\n",
       bhttp::error::body_limit},
      {"body cut short", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nhello",
       bhttp::error::partial_message},
      {"header cut short", "GET / HTTP/1.1\r\nHost: x\r\n", bhttp::error::partial_message},
      // Chunk lines and trailers: bounded like the header.
      {"chunk extension of 3 kB", coded("chunked", "2;e=" + std::string(3000, 'e') + "\r\nab\r\n0\r\n\r\n"),
       {},
       "ab"},
      {"chunk extension over 4 kB", coded("chunked", "2;e=" + std::string(5000, 'e') + "\r\nab\r\n0\r\n\r\n"),
       bhttp::error::bad_chunk},
      {"last chunk's extension over 4 kB", coded("chunked", "0;e=" + std::string(5000, 'e') + "\r\n\r\n"),
       bhttp::error::bad_chunk},
      {"chunk size padded over 4 kB", coded("chunked", std::string(5000, '0') + "2\r\nab\r\n0\r\n\r\n"),
       bhttp::error::bad_chunk},
      {"chunk extension that never ends", coded("chunked", "2;e=" + std::string(10000, 'e')),
       bhttp::error::bad_chunk},
      {"trailer within the limit", coded("chunked", "2\r\nab\r\n0\r\nX-T: " + big + "\r\n\r\n"),
       {},
       "ab"},
      {"trailer over the limit",
       coded("chunked", "2\r\nab\r\n0\r\nX-T: " + big + "\r\nX-U: " + big + "\r\n\r\n"),
       bhttp::error::header_limit},
      {"trailer that never ends", coded("chunked", "0\r\nX-T: " + big + big),
       bhttp::error::header_limit},
      // Host, folded lines and empty lines before the request.
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX: y\r\n\r\n", bhttp::error::bad_field},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", bhttp::error::bad_field},
      {"two Host fields in HTTP/1.0", "GET / HTTP/1.0\r\nHost: x\r\nhost: y\r\n\r\n",
       bhttp::error::bad_field},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", {}},
      {"folded Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 5\r\n\r\nhello", bhttp::error::bad_obs_fold},
      {"folded field, tab", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n\tb\r\n\r\n",
       bhttp::error::bad_obs_fold},
      {"folded field in a header still arriving", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b",
       bhttp::error::bad_obs_fold},
      {"empty lines before the request line",
       "\r\n\r\nPOST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", {}, "ab"},
      {"malformed request line", "GARBAGE\r\n\r\n", bhttp::error::bad_method},
      {"nothing at all", "", bhttp::error::end_of_stream},
  };
  // The rows are sized around these two limits, so changing either one means going through the
  // table again.
  RequestLimits limits;
  // Lies between the 200000-byte field that must pass and the 300000-byte one that must fail.
  limits.header = 250000;
  limits.body = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRequest(c.bytes, limits);
    if (c.error) {
      ASSERT_FALSE(r) << "parsed";
      // The exact code matters, not just the refusal: a header that stops midway is
      // partial_message, while empty input is end_of_stream.
      EXPECT_EQ(r.error(), *c.error) << r.error().message();
      // A refused request has no record, so the body check below must not be reached.
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, c.body);
  }
}

// The record keeps the client's spelling: the method stays in lower case, the target keeps its %20
// and its query, and field names keep their case. The limits are the defaults, which must
// therefore admit a field of 100000 bytes.
TEST(RequestParser, FillsTheRecordAsSent) {
  const std::string value(100000, 'v');
  auto r = ParseRequest("post /p%20q?x=1 HTTP/1.0\r\nHost: h\r\nX-Long: " + value +
                            "\r\nx-dup: 1\r\nX-Dup: 2\r\nContent-Length: 3\r\n\r\nabc",
                        {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->method, "post");
  EXPECT_EQ(r->target, "/p%20q?x=1");
  EXPECT_EQ(r->protocol, "HTTP/1.0");
  // Five fields: Host, X-Long, x-dup, X-Dup and Content-Length. This is an ASSERT because the
  // lines below index into the list.
  ASSERT_EQ(r->headers.size(), 5u);
  EXPECT_EQ(r->headers[1].first, "X-Long");
  EXPECT_EQ(r->headers[1].second, value);
  // Fields whose names differ only in case are neither merged nor reordered.
  EXPECT_EQ(r->headers[2], (std::pair<std::string, std::string>("x-dup", "1")));
  EXPECT_EQ(r->headers[3], (std::pair<std::string, std::string>("X-Dup", "2")));
  EXPECT_EQ(r->contentLength, 3u);
  EXPECT_EQ(r->body, "abc");
}

// Bytes that never complete a chunk line or a trailer are refused before much of them is
// buffered, as the sessions buffer what the parser leaves.
TEST(RequestParser, UnendingChunkLinesAndTrailersAreRefusedEarly) {
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    // Follows the complete header and leaves the parser inside a chunk line or trailer. The filler
    // holds no line break, so that line never ends.
    std::string start;
    char filler;
    bhttp::error error;
    std::size_t bound;  // the most that may be buffered when it is refused
  } cases[] = {
      {"chunk extension", "5;ext=", 'e', bhttp::error::bad_chunk, kChunkLineLimit + 1024},
      {"extension of a later chunk", "2\r\nab\r\n1;x=", 'e', bhttp::error::bad_chunk,
       kChunkLineLimit + 1024},
      {"trailer", "2\r\nab\r\n0\r\nX-Trailer: ", 't', bhttp::error::header_limit,
       20000 + 1024},
  };
  RequestLimits limits;
  limits.header = 20000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser(limits);
    parser.Eager(true);
    std::string pending = head + c.start;
    boost::system::error_code ec;
    // At most 1000 pieces of 1000 bytes are sent, so a parser that never refuses fails the check
    // on ec after about 1 MB instead of looping forever.
    for (int piece = 0; piece < 1000 && (!ec || ec == bhttp::error::need_more); ++piece) {
      ec = {};
      pending.erase(0, parser.Feed(pending, ec));
      // Leaves before the next append, so that pending holds just what was buffered at the moment
      // of refusal.
      if (ec && ec != bhttp::error::need_more) break;
      pending.append(1000, c.filler);
    }
    EXPECT_EQ(ec, c.error) << ec.message();
    // A piece can carry the buffer past the limit before Feed sees it. The spare 1024 bytes in
    // each bound cover one such piece of 1000.
    EXPECT_LE(pending.size(), c.bound);
  }
}

// Wherever a read ends, a body that starts with a blank is a body, not a folded field line.
TEST(RequestParser, ABodyStartingWithABlankReadsAlikeWhereverTheBytesAreCut) {
  const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n {}";
  // Both pieces are non-empty at each cut. The header takes 47 bytes, so at cut 47 the second
  // piece is exactly " {}", which looks like the continuation of a field line when seen alone.
  for (std::size_t cut = 1; cut < request.size(); ++cut) {
    RequestParser parser({});
    parser.Eager(true);
    std::string pending;
    boost::system::error_code ec;
    for (std::string_view piece : {std::string_view(request).substr(0, cut),
                                   std::string_view(request).substr(cut)}) {
      pending += piece;
      pending.erase(0, parser.Feed(pending, ec));
      // Running out of input is expected after the first piece. Clearing the code here also hides
      // it after the second, which is why Done is asserted separately below.
      if (ec == bhttp::error::need_more) ec = {};
      if (ec) break;
    }
    ASSERT_FALSE(ec) << "cut at " << cut << ": " << ec.message();
    ASSERT_TRUE(parser.Done()) << "cut at " << cut;
    EXPECT_EQ(parser.Get().body, " {}") << "cut at " << cut;
  }
}

// The smallest possible pieces put a break inside each token, line end and chunk size, and between
// the header and the body.
TEST(RequestParser, FedByteByByte) {
  const std::string request =
      "PUT /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nwiki\r\n0\r\n\r\n";
  RequestParser parser({});
  parser.Eager(true);
  std::string pending;
  for (char c : request) {
    pending += c;
    boost::system::error_code ec;
    pending.erase(0, parser.Feed(pending, ec));
    // FAIL returns from the test at once, so no byte is fed after a real error.
    if (ec && ec != bhttp::error::need_more) FAIL() << ec.message();
  }
  ASSERT_TRUE(parser.Done());
  EXPECT_TRUE(parser.ExpectsContinue());
  // HTTP/1.1 connections persist unless a Connection field says close, and this request has none.
  EXPECT_TRUE(parser.KeepAlive());
  EXPECT_EQ(parser.Get().body, "wiki");
  // A chunked body declares no length, so the field stays empty rather than holding the 4 bytes
  // that were decoded.
  EXPECT_FALSE(parser.Get().contentLength);
}

}  // namespace
}  // namespace tidewell::platform::httpserver
