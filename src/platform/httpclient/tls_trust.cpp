/*
 * Applies the client's trust options to the two TLS paths, an Asio context and a libcurl handle.
 * Both run the same extra verify step, which refuses a server certificate that has no DNS or
 * address entry in its subjectAltName. On own connections the context is set up first, and each
 * stream is then given its host before the handshake.
 */
#include "platform/httpclient/tls_trust.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

namespace tidewell::platform::httpclient {
namespace {

bool hasSubjectAltName(X509* cert) {
  // The decoded list belongs to this function and is freed below, so the loop ends through `found`
  // and not by an early return.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    found = name->type == GEN_DNS || name->type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// A TLS verify step that also refuses a server certificate without subjectAltName.
int verifyWithSubjectAltName(int preverified, X509_STORE_CTX* store) {
  if (!preverified) return 0;
  // Depth 0 is the server's own certificate; issuers further up the chain need no host names, so
  // OpenSSL's verdict on them stands.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  if (hasSubjectAltName(X509_STORE_CTX_get_current_cert(store))) return 1;
  // Without this the store would keep its earlier result, and the refusal would not be reported as
  // a name mismatch.
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

}  // namespace

void TrustOnOwnConnections(boost::asio::ssl::context& context, const ClientOptions& options) {
  boost::system::error_code ec;
  context.set_verify_mode(boost::asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  if (!options.caFile.empty()) context.load_verify_file(options.caFile, ec);
  if (!options.caDir.empty()) context.add_verify_path(options.caDir, ec);
  // The system's roots are added only when neither option is set, so a configured file or
  // directory replaces them.
  if (options.caFile.empty() && options.caDir.empty()) context.set_default_verify_paths(ec);
}

void TrustOnLibcurl(CURL* easy, const ClientOptions& options) {
  // libcurl calls this with the SSL_CTX it has prepared for a connection. The plus sign makes the
  // lambda a plain function pointer, which a variadic call needs.
  curl_easy_setopt(
      easy, CURLOPT_SSL_CTX_FUNCTION, +[](CURL*, void* context, void*) -> CURLcode {
        SSL_CTX_set_verify(static_cast<SSL_CTX*>(context), SSL_VERIFY_PEER,
                           &verifyWithSubjectAltName);
        return CURLE_OK;
      });
  if (!options.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
  if (!options.caDir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, options.caDir.c_str());
}

void NameTheServer(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                   const std::string& host) {
  boost::system::error_code notIp;
  (void)boost::asio::ip::make_address(host, notIp);
  // Server name indication carries DNS names only, so a host that parses as an address is not
  // sent.
  if (notIp) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  stream.set_verify_callback([hostCheck = boost::asio::ssl::host_name_verification(host)](
                                 bool preverified,
                                 boost::asio::ssl::verify_context& context) mutable {
    // The subjectAltName verdict goes in as `preverified`: a refusal there fails the host check
    // too, and a pass still has to match the name.
    return hostCheck(verifyWithSubjectAltName(preverified, context.native_handle()) != 0, context);
  });
}

}  // namespace tidewell::platform::httpclient
