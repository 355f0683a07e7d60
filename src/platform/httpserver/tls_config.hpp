// The TLS configuration of the HTTPS server.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace tidewell::platform::httpserver {

// A server context: TLS 1.2 to 1.3, the six ECDHE AEAD suites for TLS 1.2 in our order
// (ours wins), P-256 only, ALPN "h2" (when offerH2) then "http/1.1" chosen by us.
std::shared_ptr<boost::asio::ssl::context> NewTlsContext(bool offerH2);

// The certificate (optionally followed by its chain) and private key from PEM files.
// The loaded certificate is presented whatever server name the client asks for.
Status LoadKeyPair(boost::asio::ssl::context& ctx, const std::string& certFile,
                   const std::string& keyFile);

// Requires and verifies client certificates against every PEM certificate in caFile.
// "cannot parse CA certificate" when the file holds none.
Status RequireClientCertificates(boost::asio::ssl::context& ctx, const std::string& caFile);

// True once the context holds a certificate.
bool HasCertificate(boost::asio::ssl::context& ctx);

// The protocol agreed by ALPN on an established connection, empty when none.
std::string_view NegotiatedProtocol(const SSL* ssl);

}  // namespace tidewell::platform::httpserver
