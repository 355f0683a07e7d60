#include "platform/httpserver/tls_config.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tidewell::platform::httpserver {
namespace ssl = boost::asio::ssl;

namespace {

// By default OpenSSL frees its global state from an exit handler, on the thread that
// ends the process, while pool threads may still be freeing TLS objects. That cleanup
// is left out: the process ends and takes the memory with it. This runs before the
// usual static initialisers, one of which (Boost.Asio's) initialises OpenSSL first.
__attribute__((constructor(101))) void openSslWithoutExitCleanup() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// Applies to TLS 1.2 only: SSL_CTX_set_cipher_list does not touch the TLS 1.3 suites, which keep
// the library's defaults.
constexpr char kCiphers[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Wire form of the ALPN lists, in our order of preference.
constexpr unsigned char kAlpnH2[] = "\x02h2\x08http/1.1";
constexpr unsigned char kAlpnHttp1[] = "\x08http/1.1";

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  // Only whether the pointer is null matters; NewTlsContext passes the context itself merely as a
  // non-null mark.
  bool h2 = arg != nullptr;
  const unsigned char* ours = h2 ? kAlpnH2 : kAlpnHttp1;
  // The -1 drops the literal's closing NUL, which would otherwise be read as a zero-length list
  // entry. The HTTP/1.1 list is thus 1 + 8 = 9 bytes.
  unsigned int oursLen = h2 ? sizeof kAlpnH2 - 1 : sizeof kAlpnHttp1 - 1;
  // May be set even when nothing matches, so the return value decides, not this pointer. Without a
  // match, NOACK lets the handshake go on with no protocol agreed.
  unsigned char* chosen = nullptr;
  // Walks our list first, so our order decides.
  if (SSL_select_next_proto(&chosen, outlen, ours, oursLen, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Key files are read without a pass phrase: OpenSSL would otherwise ask for one on the
// terminal, holding up the start.
int noPassPhrase(char*, int, int, void*) { return 0; }

std::string opensslError(std::string_view what) {
  std::string out(what);
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out.append(": ").append(buf);
  }
  // Only the oldest entry goes into the message; the rest are dropped so they cannot turn up in a
  // later one.
  ERR_clear_error();
  return out;
}

// The whole file; a failure to open or to read it (a directory, for one) is an error.
std::expected<std::string, Error> readFile(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + name + ": " + std::strerror(errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string reason = std::strerror(errno);
      ::close(fd);
      return Fail("read " + name + ": " + reason);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::shared_ptr<ssl::context> NewTlsContext(bool offerH2) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_options(
      c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_cipher_list(c, kCiphers);
  SSL_CTX_set1_groups_list(c, "P-256");
  SSL_CTX_set_alpn_select_cb(c, selectAlpn, offerH2 ? c : nullptr);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_default_passwd_cb(c, noPassPhrase);
  static const unsigned char sessionContext[] = "tidewell";
  SSL_CTX_set_session_id_context(c, sessionContext, sizeof sessionContext - 1);
  return ctx;
}

Status LoadKeyPair(ssl::context& ctx, const std::string& certFile, const std::string& keyFile) {
  if (auto read = readFile(certFile); !read) return std::unexpected(read.error());
  if (auto read = readFile(keyFile); !read) return std::unexpected(read.error());
  SSL_CTX* c = ctx.native_handle();
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(c, certFile.c_str()) != 1)
    return Fail(opensslError("tls: failed to load certificate from " + certFile));
  if (SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return Fail(opensslError("tls: failed to load private key from " + keyFile));
  if (SSL_CTX_check_private_key(c) != 1)
    return Fail(opensslError("tls: private key does not match public key"));
  return {};
}

Status RequireClientCertificates(ssl::context& ctx, const std::string& caFile) {
  auto read = readFile(caFile);
  if (!read) return std::unexpected(read.error());
  const std::string& pem = *read;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  int added = 0;
  // Block by block: a block that is no certificate, or one that does not decode, is
  // skipped and the rest of the file still read.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long length = 0;
  while (PEM_read_bio(bio, &name, &header, &der, &length) == 1) {
    const unsigned char* p = der;
    bool certificate =
        std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0;
    X509* cert = certificate && header[0] == '\0' ? d2i_X509(nullptr, &p, length) : nullptr;
    if (cert != nullptr && X509_STORE_add_cert(store, cert) == 1) {
      ++added;
      if (X509_NAME* n = X509_NAME_dup(X509_get_subject_name(cert))) sk_X509_NAME_push(names, n);
    }
    X509_free(cert);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    ERR_clear_error();
  }
  ERR_clear_error();
  BIO_free(bio);
  if (added == 0) {
    X509_STORE_free(store);
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    return Fail("cannot parse CA certificate");
  }
  SSL_CTX* c = ctx.native_handle();
  SSL_CTX_set_cert_store(c, store);  // takes ownership
  SSL_CTX_set_client_CA_list(c, names);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return {};
}

// Looks at the certificate alone, not at whether a private key was loaded with it.
bool HasCertificate(ssl::context& ctx) {
  return SSL_CTX_get0_certificate(ctx.native_handle()) != nullptr;
}

std::string_view NegotiatedProtocol(const SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  // Yields a pointer into the connection's own memory, so the returned view must not outlive
  // `ssl`.
  SSL_get0_alpn_selected(ssl, &p, &len);
  return p ? std::string_view(reinterpret_cast<const char*>(p), len) : std::string_view();
}

}  // namespace tidewell::platform::httpserver
