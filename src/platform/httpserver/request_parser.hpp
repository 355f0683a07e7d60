// One HTTP/1.1 request read into a Request record, through Beast's message parser.
//
// Beast's own field store keeps name and value lengths in 16 bits, so a header field of
// 64 KiB or more cannot be stored there; this parser writes fields straight into the
// record and is bound only by the header limit (request line and fields together).
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

namespace tidewell::platform::httpserver {

struct RequestLimits {
  std::uint32_t header = 1000000;     // request line and header fields, bytes; trailer too
  std::optional<std::uint64_t> body;  // decoded body bytes; nothing: no limit
};

// A chunk line (size and extensions) may take this many bytes, its CRLF aside.
inline constexpr std::size_t kChunkLineLimit = 4096;

// Fed bytes as they arrive: Feed returns how many it used; the error is
// boost::beast::http::error::need_more while the header (or, when eager, the message)
// is incomplete, header_limit and body_limit for a request over a limit (header_limit
// also for a trailer section over the header limit), another parse error for a
// malformed one: bad_transfer_encoding for a Transfer-Encoding other than the one coding
// "chunked", whose body length cannot be known; bad_chunk for a chunk line over
// kChunkLineLimit; bad_obs_fold for a field line folded onto the next; bad_field for an
// HTTP/1.1 request without exactly one Host field (or any request with two). Empty lines
// before the request line are skipped.
class RequestParser : private boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(const RequestLimits& limits);

  std::size_t Feed(std::string_view bytes, boost::system::error_code& ec);
  // The peer has closed: fine only where the message is complete.
  void FeedEof(boost::system::error_code& ec);
  // Eager parsing goes on into the body within one Feed; otherwise Feed stops after the
  // header.
  void Eager(bool on) { eager(on); }

  bool HeaderDone() const { return is_header_done(); }
  bool Done() const { return is_done(); }
  // Valid once the header is done.
  bool KeepAlive() const { return keep_alive(); }
  unsigned Version() const { return version_; }
  bool ExpectsContinue() const { return expectContinue_; }

  // The request read so far; the body is whole once Done().
  http::Request& Get() { return request_; }

 private:
  using Text = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, Text method, Text target, int version,
                       boost::system::error_code& ec) override;
  void on_response_impl(int, Text, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field, Text name, Text value,
                     boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::system::error_code& ec) override;
  std::size_t on_body_impl(Text body, boost::system::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, Text extensions,
                            boost::system::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, Text body, boost::system::error_code& ec) override;
  void on_finish_impl(boost::system::error_code&) override {}

  // What is left unparsed of a chunked body waiting for more bytes: a chunk line or the
  // trailer section, each refused once past its limit, so that neither is buffered
  // without bound.
  void checkPending(std::string_view pending, boost::system::error_code& ec) const;

  http::Request request_;
  unsigned version_ = 11;
  bool expectContinue_ = false;
  std::optional<std::string> transferEncoding_;  // the fields' values, joined by ","
  std::uint32_t headerLimit_;
  int hostFields_ = 0;
  // During a Feed: where its bytes start, and where the trailer section starts once the
  // last chunk's line is read (both point into those bytes).
  const char* feedStart_ = nullptr;
  const char* trailerStart_ = nullptr;
};

// Reads one request held whole in memory; the end of bytes counts as the peer closing.
// For tests and fuzzing: the sessions feed a RequestParser as bytes arrive.
std::expected<http::Request, boost::system::error_code> ParseRequest(std::string_view bytes,
                                                                     const RequestLimits& limits);

}  // namespace tidewell::platform::httpserver
