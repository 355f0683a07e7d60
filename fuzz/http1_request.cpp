// The HTTP/1.1 request parser. Whatever the bytes, reading them whole and reading them in
// pieces as they would arrive from a socket agree; a request that parses carries no line
// break or NUL in its method, target or field names, and its body keeps to the limit.
#include <string>

#include "fuzz_check.hpp"
#include "platform/httpserver/request_parser.hpp"

namespace httpserver = tidewell::platform::httpserver;
namespace bhttp = boost::beast::http;

namespace {

const httpserver::RequestLimits kLimits{.header = 8192, .body = 65536};

// The same bytes, handed over `step` at a time, with what the parser leaves kept for the
// next read, as the sessions do.
std::expected<tidewell::platform::http::Request, boost::system::error_code> parseInPieces(
    std::string_view bytes, std::size_t step) {
  httpserver::RequestParser parser(kLimits);
  parser.Eager(true);
  std::string buffered;
  boost::system::error_code ec;
  while (!parser.Done()) {
    if (bytes.empty()) {
      parser.FeedEof(ec);
      if (ec) return std::unexpected(ec);
      if (!parser.Done()) return std::unexpected(bhttp::error::partial_message);
      break;
    }
    const std::size_t take = std::min(step, bytes.size());
    buffered.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    for (;;) {
      const std::size_t used = parser.Feed(buffered, ec);
      buffered.erase(0, used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return std::unexpected(ec);
      if (parser.Done() || buffered.empty() || used == 0) break;
    }
  }
  return std::move(parser.Get());
}

bool clean(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view bytes = tidewell::fuzz::AsText(data + 1, size - 1);

  const auto whole = httpserver::ParseRequest(bytes, kLimits);
  const auto pieces = parseInPieces(bytes, step);
  FUZZ_CHECK(whole.has_value() == pieces.has_value());
  if (!whole) return 0;

  FUZZ_CHECK(whole->method == pieces->method);
  FUZZ_CHECK(whole->target == pieces->target);
  FUZZ_CHECK(whole->headers == pieces->headers);
  FUZZ_CHECK(whole->body == pieces->body);
  FUZZ_CHECK(!whole->method.empty() && clean(whole->method) && clean(whole->target));
  for (const auto& [name, value] : whole->headers) {
    FUZZ_CHECK(!name.empty() && clean(name));
    FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
  }
  FUZZ_CHECK(whole->body.size() <= *kLimits.body);
  if (whole->contentLength) FUZZ_CHECK(whole->body.size() == *whole->contentLength);
  return 0;
}
