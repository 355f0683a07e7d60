// The client's own HTTP/1.1 transport of one pool thread, for hops to http:// and https://
// servers reached directly: a resolve cache (a minute, as libcurl's), connecting address
// after address, TLS on top, the request written as libcurl writes it, the reply read with
// the reply-head reader's bounds, kept-alive connections in the thread's idle pool, and
// one timer for every hop's limits.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "platform/httpclient/client_state.hpp"
#include "platform/httpclient/idle_pool.hpp"
#include "platform/httpclient/transport.hpp"

namespace tidewell::platform::httpclient {

// Whether the hop's headers are all ones the client writes itself: headers that libcurl
// writes or interprets itself leave the hop to libcurl.
bool OwnConnectionsWrite(const Headers& headers);

// `owner` is what every wait keeps alive: the thread's part of the client, which holds
// the transport, `idle` and `end`.
std::unique_ptr<Transport> MakeOwnTransport(Common& common, boost::asio::io_context& io,
                                            IdlePool& idle, HopEnd& end,
                                            std::weak_ptr<void> owner);

}  // namespace tidewell::platform::httpclient
