// The one shape of both transports (libcurl's multi interface, and the client's own
// HTTP/1.1 connections): start a hop, report how it ended. A hop that fails, or whose reply
// ends the send as it is, ends its send itself (FailJob, or the job's `done`); an answered
// hop goes back to its thread's router, which follows a redirect or completes the send.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string_view>

#include "platform/httpclient/client_state.hpp"
#include "platform/httpclient/hop_rules.hpp"
#include "platform/httpclient/idle_pool.hpp"
#include "platform/httpclient/url_facts.hpp"

namespace tidewell::platform::httpclient {

// Where a transport reports an answered hop.
class HopEnd {
 public:
  virtual ~HopEnd() = default;
  // The hop's reply, body decoded; `location` is the absolute redirect target, if any.
  virtual void Answered(Job job, HttpResponse response, std::string_view location) = 0;
  // After a hop ended outside libcurl's own reporting: what libcurl finished meanwhile.
  virtual void Settle() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Starts the job's current hop to the URL described by `url`. `justSubmitted`: the caller
  // submitted the job just now on this thread, so its submission time stands for now.
  virtual void StartHop(Job job, const std::shared_ptr<const UrlInfo>& url, bool justSubmitted) = 0;
  // Reports the hops that ended since the last call.
  virtual void Collect() {}
  // On the thread, at the client's end: fails the hops running, closes the connections.
  virtual void Stop() = 0;
};

// What a transport of one pool thread works with: the shared state, the thread's context
// and idle pool, where answered hops go, and what every wait keeps alive (the thread's
// part of the client, which holds the transport, the pool and the hop end).
struct TransportParts {
  Common& common;
  boost::asio::io_context& io;
  IdlePool& idle;
  HopEnd& end;
  std::weak_ptr<void> owner;
};

class TransportBase : public Transport {
 protected:
  explicit TransportBase(const TransportParts& parts)
      : common(parts.common), io(parts.io), idle(parts.idle), end(parts.end), owner_(parts.owner) {}

  Common& common;
  boost::asio::io_context& io;
  IdlePool& idle;
  HopEnd& end;
  std::weak_ptr<void> owner_;
};

}  // namespace tidewell::platform::httpclient
