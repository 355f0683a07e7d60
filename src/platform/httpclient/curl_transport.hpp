// The libcurl transport of one pool thread, in the shape of libcurl's multi-socket
// interface on an Asio reactor: the multi handle, its sockets watched by the thread's
// io_context and its timer an Asio timer, easy handles kept for reuse with their options
// cached, libcurl's idle connections in the thread's idle pool (closed when they hold bytes
// nobody asked for), and libcurl's results turned into the client's. Proxied hops, hops
// with a user in the URL and every hop once some reply has set a cookie run here.
#pragma once

#include <memory>

#include "platform/httpclient/transport.hpp"

namespace tidewell::platform::httpclient {

std::unique_ptr<Transport> MakeLibcurlTransport(const TransportParts& parts);

}  // namespace tidewell::platform::httpclient
