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
}  // namespace

RequestParser::RequestParser(const RequestLimits& limits) {
  header_limit(limits.header);
  body_limit(limits.body ? boost::optional<std::uint64_t>(*limits.body) : boost::none);
}

std::size_t RequestParser::Feed(std::string_view bytes, error_code& ec) {
  return put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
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
