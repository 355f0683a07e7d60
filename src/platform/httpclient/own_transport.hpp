// The client's own HTTP/1.1 transport of one pool thread, for hops to http:// and https://
// servers reached directly: a resolve cache (a minute, as libcurl's), connecting address
// after address, TLS on top, the request written as libcurl writes it, the reply read with
// the reply-head reader's bounds, kept-alive connections in the thread's idle pool, and
// one timer for every hop's limits.
#pragma once

#include <memory>

#include "platform/httpclient/transport.hpp"

namespace tidewell::platform::httpclient {

// Whether the hop's headers are all ones the client writes itself: headers that libcurl
// writes or interprets itself leave the hop to libcurl.
bool OwnConnectionsWrite(const Headers& headers);

std::unique_ptr<Transport> MakeOwnTransport(const TransportParts& parts);

}  // namespace tidewell::platform::httpclient
