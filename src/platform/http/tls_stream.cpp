#include "platform/http/tls_stream.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <climits>
#include <string>

namespace tidewell::platform::http {
namespace asio = boost::asio;

namespace {

// Ciphertext is read a TLS record at a time at most, into a buffer of the calling thread
// that OpenSSL copies from before anything else runs.
constexpr std::size_t kRecord = 16 * 1024 + 512;

asio::mutable_buffer readScratch() {
  thread_local std::array<char, kRecord> scratch;
  return asio::buffer(scratch);
}

BIO* newMemoryBio() {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio) BIO_set_mem_eof_return(bio, -1);  // empty means "more to come", not the end
  return bio;
}

// The capacity a memory BIO keeps, whatever it holds.
std::size_t capacityOf(BIO* bio) {
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  return mem ? mem->max : 0;
}

}  // namespace

TlsStream::TlsStream(Socket socket, asio::ssl::context& context) : socket_(std::move(socket)) {
  ssl_ = SSL_new(context.native_handle());
  if (!ssl_) return;
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
  in_ = newMemoryBio();
  out_ = newMemoryBio();
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);  // frees the BIOs too
}

bool TlsStream::inputPending() const {
  return SSL_pending(ssl_) > 0 || BIO_ctrl_pending(in_) > 0;
}

TlsStream::error_code TlsStream::sslError(int result, int code) {
  if (code == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (code == SSL_ERROR_SYSCALL && e == 0) return asio::ssl::error::stream_truncated;
  if (e != 0) return error_code(static_cast<int>(e), asio::error::get_ssl_category());
  (void)result;
  return asio::error::connection_reset;
}

// Empty BIOs that grew keep their memory; fresh ones replace them while nothing waits.
void TlsStream::dropEmptyBios() {
  constexpr std::size_t kKeep = 4096;
  if (BIO_ctrl_pending(in_) == 0 && capacityOf(in_) > kKeep) {
    if (BIO* fresh = newMemoryBio()) {
      SSL_set0_rbio(ssl_, fresh);
      in_ = fresh;
    }
  }
  if (!writing_ && BIO_ctrl_pending(out_) == 0 && capacityOf(out_) > kKeep) {
    if (BIO* fresh = newMemoryBio()) {
      SSL_set0_wbio(ssl_, fresh);
      out_ = fresh;
    }
  }
}

asio::awaitable<TlsStream::error_code> TlsStream::takeInput() {
  error_code ec;
  for (;;) {
    auto scratch = readScratch();
    std::size_t n = socket_.read_some(scratch, ec);  // the socket is non-blocking
    if (!ec) {
      if (n == 0) co_return asio::error::eof;
      if (BIO_write(in_, scratch.data(), static_cast<int>(n)) != static_cast<int>(n))
        co_return asio::error::no_memory;
      co_return error_code{};
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    ec = {};
    co_await socket_.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
  }
}

asio::awaitable<TlsStream::error_code> TlsStream::flushOutput() {
  while (BIO_ctrl_pending(out_) > 0) {
    if (writing_) co_return error_code{};  // the flush on its way takes this too
    std::string bytes(BIO_ctrl_pending(out_), '\0');
    int n = BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) break;
    bytes.resize(static_cast<std::size_t>(n));
    writing_ = true;
    error_code ec;
    co_await asio::async_write(socket_, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    writing_ = false;
    if (ec) co_return ec;
  }
  dropEmptyBios();
  co_return error_code{};
}

asio::awaitable<TlsStream::error_code> TlsStream::handshake() {
  if (!ssl_) co_return asio::error::no_memory;
  error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) co_return ec;
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int code = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ) {
      ec = sslError(r, code);
      co_await flushOutput();  // an alert, when OpenSSL has one
      co_return ec;
    }
    if (auto fe = co_await flushOutput()) co_return fe;
    if (code == SSL_ERROR_NONE) co_return error_code{};
    if (auto ie = co_await takeInput()) co_return ie;
  }
}

asio::awaitable<std::tuple<TlsStream::error_code, std::size_t>> TlsStream::readSome(
    asio::mutable_buffer b) {
  if (b.size() == 0) co_return std::tuple(error_code{}, std::size_t{0});
  for (;;) {
    // Nothing is asked of OpenSSL before there is input: a read that waits inside it
    // would hold its record buffer all the while.
    if (!inputPending()) {
      dropEmptyBios();
      if (auto ie = co_await takeInput()) co_return std::tuple(ie, std::size_t{0});
    }
    ERR_clear_error();
    int r = SSL_read(ssl_, b.data(), static_cast<int>(std::min<std::size_t>(b.size(), INT_MAX)));
    if (r > 0) co_return std::tuple(error_code{}, static_cast<std::size_t>(r));
    int code = SSL_get_error(ssl_, r);
    if (code == SSL_ERROR_WANT_READ) {  // OpenSSL took all there was: a record is partial
      if (auto ie = co_await takeInput()) co_return std::tuple(ie, std::size_t{0});
      continue;
    }
    co_return std::tuple(sslError(r, code), std::size_t{0});
  }
}

asio::awaitable<std::tuple<TlsStream::error_code, std::size_t>> TlsStream::writeSome(
    asio::const_buffer b) {
  if (b.size() == 0) co_return std::tuple(error_code{}, std::size_t{0});
  ERR_clear_error();
  int r = SSL_write(ssl_, b.data(), static_cast<int>(std::min<std::size_t>(b.size(), 64 * 1024)));
  if (r <= 0) co_return std::tuple(sslError(r, SSL_get_error(ssl_, r)), std::size_t{0});
  // The bytes are taken once their records are on their way (a flush already under way
  // carries them when it goes on).
  if (auto fe = co_await flushOutput()) co_return std::tuple(fe, std::size_t{0});
  co_return std::tuple(error_code{}, static_cast<std::size_t>(r));
}

asio::awaitable<TlsStream::error_code> TlsStream::shutdown() {
  ERR_clear_error();
  SSL_shutdown(ssl_);
  co_return co_await flushOutput();
}

}  // namespace tidewell::platform::http
