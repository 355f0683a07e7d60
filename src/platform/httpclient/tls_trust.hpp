// What the client trusts on TLS, set once here for both transports: the trust roots (the
// configured file and directory, else the system's), TLS 1.2 or later, peers verified, the
// server's name checked, and a certificate that names its host only in the subject CN
// refused, as current clients refuse it (libcurl and OpenSSL's host check would fall back
// to the CN).
#pragma once

#include <curl/curl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <string>

#include "platform/httpclient/http_client.hpp"

namespace tidewell::platform::httpclient {

// The context of the client's own TLS connections.
void TrustOnOwnConnections(boost::asio::ssl::context& context, const ClientOptions& options);

// The same trust on a libcurl easy handle.
void TrustOnLibcurl(CURL* easy, const ClientOptions& options);

// Before the handshake of an own connection to `host`: its name sent (unless it is an
// address) and checked against the certificate.
void NameTheServer(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                   const std::string& host);

}  // namespace tidewell::platform::httpclient
