// The libcurl transport of one pool thread, in the shape of libcurl's multi-socket
// interface on an Asio reactor: the multi handle, its sockets watched by the thread's
// io_context and its timer an Asio timer, easy handles kept for reuse with their options
// cached, libcurl's idle connections in the thread's idle pool (closed when they hold bytes
// nobody asked for), and libcurl's results turned into the client's. Proxied hops, hops
// with a user in the URL and every hop once some reply has set a cookie run here.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "platform/httpclient/client_state.hpp"
#include "platform/httpclient/idle_pool.hpp"
#include "platform/httpclient/transport.hpp"

namespace tidewell::platform::httpclient {

// `owner` is what every wait keeps alive: the thread's part of the client, which holds
// the transport, `idle` and `end`.
std::unique_ptr<Transport> MakeLibcurlTransport(Common& common, boost::asio::io_context& io,
                                                IdlePool& idle, HopEnd& end,
                                                std::weak_ptr<void> owner);

}  // namespace tidewell::platform::httpclient
