#include "platform/httpserver/request_parser.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace tidewell::platform::httpserver {
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {
// A declared length reserves at most this much at once; the rest grows as it arrives,
// so a client that announces a large body and sends little holds little.
constexpr std::uint64_t kMaxReserve = 1 << 20;

// Whether a Transfer-Encoding list names the chunked coding alone (empty elements aside).
bool onlyChunked(std::string_view list) {
  int codings = 0;
  bool chunked = false;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;
    ++codings;
    chunked = boost::beast::iequals(item, "chunked");
  }
  return codings == 1 && chunked;
}

// Whether a line of the header (all of it that has arrived) is folded onto the next one:
// a line break followed by a space or tab.
bool foldedLine(std::string_view bytes) {
  // The parser takes whole lines, so the bytes start a line: an empty one there ends the
  // header, and a blank after it belongs to the body or the next request.
  if (bytes.starts_with("\r\n")) return false;
  auto end = bytes.find("\r\n\r\n");
  std::string_view head = end == std::string_view::npos ? bytes : bytes.substr(0, end + 2);
  for (auto at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1))
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
  return false;
}

bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace

RequestParser::RequestParser(const RequestLimits& limits) : headerLimit_(limits.header) {
  header_limit(limits.header);
  body_limit(limits.body ? boost::optional<std::uint64_t>(*limits.body) : boost::none);
}

std::size_t RequestParser::Feed(std::string_view bytes, error_code& ec) {
  std::size_t skipped = 0;
  if (!got_some()) {
    while (bytes.starts_with("\r\n")) {
      bytes.remove_prefix(2);
      skipped += 2;
    }
    if (bytes.empty() || bytes == "\r") {
      ec = bhttp::error::need_more;
      return skipped;
    }
  }
  // The parser would unfold such a line, Content-Length's too; refused instead.
  if (!is_header_done() && foldedLine(bytes)) {
    ec = bhttp::error::bad_obs_fold;
    return skipped;
  }
  feedStart_ = bytes.data();
  trailerStart_ = nullptr;
  std::size_t used = put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  if (!ec && is_done() && trailerStart_ &&
      static_cast<std::size_t>(bytes.data() + used - trailerStart_) > headerLimit_)
    ec = bhttp::error::header_limit;
  else if (ec == bhttp::error::need_more && is_header_done() && chunked())
    checkPending(bytes.substr(used), ec);
  feedStart_ = trailerStart_ = nullptr;
  return skipped + used;
}

void RequestParser::checkPending(std::string_view pending, error_code& ec) const {
  std::string_view line = pending;
  if (line.starts_with("\r\n")) line.remove_prefix(2);  // the end of the previous chunk
  auto eol = line.find("\r\n");
  if (eol == std::string_view::npos) {
    // A CR of the line's end may be there without its LF.
    if (line.size() > kChunkLineLimit + 1) ec = bhttp::error::bad_chunk;
    return;
  }
  if (eol > kChunkLineLimit) {
    ec = bhttp::error::bad_chunk;
    return;
  }
  // The last chunk's line is whole: what follows it is the trailer section.
  if (line.size() - (eol + 2) > headerLimit_) ec = bhttp::error::header_limit;
}

void RequestParser::FeedEof(error_code& ec) {
  // Beast counts a close before the first byte as a complete message; it is no request.
  if (!got_some()) {
    ec = bhttp::error::end_of_stream;
    return;
  }
  put_eof(ec);
}

void RequestParser::on_request_impl(bhttp::verb, Text method, Text target, int version,
                                    error_code&) {
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
  request_.protocol = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
}

void RequestParser::on_field_impl(bhttp::field f, Text name, Text value, error_code&) {
  if (f == bhttp::field::host && !is_header_done()) ++hostFields_;
  if (f == bhttp::field::expect && boost::beast::iequals(value, "100-continue"))
    expectContinue_ = true;
  if (f == bhttp::field::transfer_encoding) {
    if (transferEncoding_)
      transferEncoding_->append(",");
    else
      transferEncoding_.emplace();
    transferEncoding_->append(value.data(), value.size());
  }
  request_.headers.emplace_back(std::string(name.data(), name.size()),
                                std::string(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code& ec) {
  // Any other coding leaves the body's end unknown: refused, so that no part of it is
  // taken for the next request.
  if (transferEncoding_ && !onlyChunked(*transferEncoding_)) {
    ec = bhttp::error::bad_transfer_encoding;
    return;
  }
  // HTTP/1.1 names its host exactly once; two could route one request two ways.
  if (hostFields_ > 1 || (version_ >= 11 && hostFields_ == 0)) {
    ec = bhttp::error::bad_field;
    return;
  }
  if (auto length = content_length()) request_.contentLength = *length;
  // 100-continue means something from HTTP/1.1 on only.
  if (version_ < 11) expectContinue_ = false;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (length) request_.body.reserve(static_cast<std::size_t>(std::min(*length, kMaxReserve)));
}

std::size_t RequestParser::on_body_impl(Text body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, Text extensions, error_code& ec) {
  // The chunk size's digits precede the extensions in the bytes being fed.
  const char* start = extensions.data();
  while (feedStart_ && start > feedStart_ && hexDigit(start[-1])) --start;
  if (static_cast<std::size_t>(extensions.data() + extensions.size() - start) > kChunkLineLimit) {
    ec = bhttp::error::bad_chunk;
    return;
  }
  if (size == 0) trailerStart_ = extensions.data() + extensions.size() + 2;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, Text body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

std::expected<http::Request, error_code> ParseRequest(std::string_view bytes,
                                                      const RequestLimits& limits) {
  RequestParser parser(limits);
  parser.Eager(true);
  error_code ec;
  while (!bytes.empty() && !parser.Done()) {
    std::size_t used = parser.Feed(bytes, ec);
    bytes.remove_prefix(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (used == 0) break;  // the rest cannot complete anything
      continue;
    }
    if (ec) return std::unexpected(ec);
  }
  if (!parser.Done()) {
    parser.FeedEof(ec);
    if (ec) return std::unexpected(ec);
    if (!parser.Done()) return std::unexpected(error_code(bhttp::error::partial_message));
  }
  return std::move(parser.Get());
}

}  // namespace tidewell::platform::httpserver
