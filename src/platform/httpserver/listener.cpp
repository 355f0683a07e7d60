/*
 * Opens TCP or Unix listening sockets and turns pending connections into AcceptedConnection values
 * for the server's accept loops. Setup runs synchronously in ListenTcp or ListenUnix; the loops
 * then call Accept repeatedly until Close. On TCP every pool thread accepts through its own
 * duplicate of the listening descriptor, while a Unix listener has a single loop on its strand.
 * With a limiter set, a slot is obtained before the connection is accepted and travels with it.
 * Close sets closed_ under mutex_ before it touches a socket, and the accept paths check that flag
 * again after waiting.
 */
#include "platform/httpserver/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/runtime/io_pool.hpp"

namespace tidewell::platform::httpserver {
namespace asio = boost::asio;
using boost::system::error_code;

// A host with a colon is taken for an IPv6 address and bracketed, so that the port stays
// separable: "::1" with 8080 gives "[::1]:8080", while an empty host gives ":8080".
std::string JoinHostPort(std::string_view host, std::int64_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos)
    out.append("[").append(host).append("]");
  else
    out.append(host);
  return out + ":" + std::to_string(port);
}

namespace {

std::string opError(std::string_view net, std::string_view addr, std::string_view op,
                    const error_code& ec) {
  std::string out = "listen ";
  out.append(net).append(" ").append(addr).append(": ");
  if (!op.empty()) out.append(op).append(": ");
  return out + ec.message();
}

// A literal address is parsed first and needs no lookup. A name is resolved synchronously, so the
// calling thread blocks until the resolver answers.
std::expected<asio::ip::address, Error> resolveHost(std::string_view host,
                                                    const std::string& addr) {
  error_code ec;
  auto literal = asio::ip::make_address(std::string(host), ec);
  if (!ec) return literal;
  Tcp::resolver resolver(platform::NextIoContext());
  auto results = resolver.resolve(std::string(host), "", ec);
  if (ec || results.empty())
    return Fail("listen tcp " + addr + ": lookup " + std::string(host) + ": " +
                (ec ? ec.message() : "no such host"));
  // Prefer IPv4, as most resolvers do for "localhost".
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) return r.endpoint().address();
  // No IPv4 address was found, so the resolver's first answer is used; results is known not to be
  // empty here.
  return results.begin()->endpoint().address();
}

// Accepted sockets inherit these from the listening socket (no-delay, keep-alive probes
// after 15 s idle, every 15 s), which saves four system calls per connection under a burst.
void setKeepAlive(Tcp::acceptor& acc) {
  // These options are best effort: ec is not examined, and a refused option does not stop the
  // listener.
  error_code ec;
  acc.set_option(Tcp::no_delay(true), ec);
  acc.set_option(asio::socket_base::keep_alive(true), ec);
  int period = 15;
  ::setsockopt(acc.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(acc.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// Accepts one pending connection without blocking: the descriptor, or -1 with ec set
// (would_block when none is pending). Connections the peer reset while queued are skipped.
int acceptPending(int listenFd, sockaddr_storage& peer, socklen_t& peerLen, error_code& ec) {
  for (;;) {
    // accept4 overwrites the length with the size of the peer's address, so it is set back to the
    // full buffer before every attempt.
    peerLen = sizeof peer;
    // On Linux an accepted descriptor does not inherit the listener's non-blocking mode, so both
    // flags are requested here, without further system calls.
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    ec = (errno == EAGAIN || errno == EWOULDBLOCK)
             ? error_code(asio::error::would_block)
             : error_code(errno, boost::system::system_category());
    return -1;
  }
}

}  // namespace

// An empty host means all addresses, through one IPv6 socket that also takes IPv4 where the system
// has IPv6. On a failure after the Listener is created, returning drops the last reference, and
// the acceptor's destructor closes the socket.
std::expected<std::shared_ptr<Listener>, Error> Listener::ListenTcp(std::string_view host,
                                                                    std::int64_t port) {
  std::string addr = JoinHostPort(host, port);
  if (port < 0 || port > 65535) return Fail("listen tcp: address " + addr + ": invalid port");
  asio::ip::address ip;
  bool dualStack = false;
  if (host.empty()) {
    ip = asio::ip::address_v6::any();
    dualStack = true;
  } else {
    auto r = resolveHost(host, addr);
    if (!r) return std::unexpected(r.error());
    ip = *r;
  }
  std::shared_ptr<Listener> l(new Listener(asio::make_strand(platform::NextIoContext())));
  Tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  auto& acc = l->tcp_.emplace(l->executor_);
  error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec && dualStack) {  // no IPv6 here: all IPv4 addresses then
    ep = Tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    dualStack = false;
    acc.open(ep.protocol(), ec);
  }
  if (ec) return Fail(opError("tcp", addr, "socket", ec));
  // Both this option and address reuse must be set before bind to have their effect on it. Neither
  // result is checked; the next call overwrites ec.
  if (dualStack) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (acc.bind(ep, ec); ec) return Fail(opError("tcp", addr, "bind", ec));
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec)
    return Fail(opError("tcp", addr, "listen", ec));
  setKeepAlive(acc);
  // Accept takes connections with accept4 and must never block a pool thread.
  if (acc.non_blocking(true, ec); ec) return Fail(opError("tcp", addr, "listen", ec));
  // The bound endpoint is read back because port 0 lets the kernel pick one; Port and Address then
  // report the real port.
  l->endpoint_ = acc.local_endpoint(ec);
  if (ec) return Fail(opError("tcp", addr, "getsockname", ec));
  return l;
}

// Bind creates the socket file and fails if the path already exists. Once bind has succeeded, a
// failing listen must remove that file again; later the removal falls to Close.
std::expected<std::shared_ptr<Listener>, Error> Listener::ListenUnix(const std::string& path) {
  std::shared_ptr<Listener> l(new Listener(asio::make_strand(platform::NextIoContext())));
  auto& acc = l->unix_.emplace(l->executor_);
  error_code ec;
  acc.open(Local(), ec);
  if (ec) return Fail(opError("unix", path, "socket", ec));
  // A path longer than a socket address holds is refused like any other bind failure.
  Local::endpoint endpoint;
  try {
    endpoint = Local::endpoint(path);
  } catch (const boost::system::system_error& e) {
    return Fail(opError("unix", path, "bind", e.code()));
  }
  if (acc.bind(endpoint, ec); ec) return Fail(opError("unix", path, "bind", ec));
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) {
    ::unlink(path.c_str());
    return Fail(opError("unix", path, "listen", ec));
  }
  l->path_ = path;
  return l;
}

std::string Listener::Address() const { return IsUnix() ? path_ : JoinHostPort(Host(), Port()); }

std::string Listener::Host() const { return IsUnix() ? "" : endpoint_.address().to_string(); }

std::uint16_t Listener::Port() const { return IsUnix() ? 0 : endpoint_.port(); }

// Call before accepting starts: Accept and Close read limiter_ without taking mutex_.
void Listener::Limit(std::size_t slots) { limiter_ = std::make_shared<ConnectionLimiter>(slots); }

bool Listener::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// One Loop entry per pool thread, so that index i in loops_ matches IoContextAt(i).
Listener::Listener(Executor ex) : executor_(ex), loops_(platform::IoThreadCount()) {}

unsigned Listener::AcceptLoops() const {
  return IsUnix() ? 1u : static_cast<unsigned>(loops_.size());
}

asio::any_io_executor Listener::LoopExecutor(unsigned loop) const {
  if (IsUnix()) return executor_;
  return platform::IoContextAt(loop).get_executor();
}

// Returns null when the wait fails or the listener closes; both Accept overloads report that as
// operation_aborted. When no slot is free it first waits for a pending client, so that no waiting
// connection is shed before somebody needs the room.
template <class Acceptor>
asio::awaitable<std::shared_ptr<ConnectionSlot>> Listener::takeSlot(Acceptor& acceptor) {
  if (auto slot = limiter_->TryAcquire()) co_return slot;
  auto [ec] = co_await acceptor.async_wait(Acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec || Closed()) co_return nullptr;
  // A slot may have come free during the wait, in which case nothing has to be shed.
  if (auto slot = limiter_->TryAcquire()) co_return slot;
  limiter_->ShedLongestWaiting();  // or, with none waiting, the next to close makes room
  co_return co_await limiter_->Acquire();
}

asio::awaitable<std::expected<AcceptedConnection, error_code>> Listener::Accept() {
  std::shared_ptr<ConnectionSlot> slot;
  if (limiter_) {
    slot = tcp_ ? co_await takeSlot(*tcp_) : co_await takeSlot(*unix_);
    if (!slot) co_return std::unexpected(asio::error::operation_aborted);
  }
  // Close may have run while this coroutine was waiting for its slot.
  if (Closed()) co_return std::unexpected(asio::error::operation_aborted);
  // The connection goes straight onto a pool context: one thread runs it, so it needs no
  // strand, and its socket is registered with that context's reactor once.
  asio::any_io_executor connEx = platform::NextIoContext().get_executor();
  if (tcp_) {
    strandQueue_.acceptor = &*tcp_;
    auto accepted = co_await acceptTcp(strandQueue_, connEx);
    if (accepted) accepted->slot = std::move(slot);
    co_return accepted;
  }
  auto [ec, sock] = co_await unix_->async_accept(connEx, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec);
  // Unix peers get the fixed text "@" as their remote address.
  co_return AcceptedConnection{std::move(sock), std::move(slot), "@"};
}

asio::awaitable<std::expected<AcceptedConnection, error_code>> Listener::Accept(unsigned loop) {
  if (IsUnix()) co_return co_await Accept();
  Loop& l = loops_.at(loop);
  if (!l.acceptor) {
    // The lock orders this setup against Close: either closed_ is seen here, or Close later finds
    // the new acceptor in loops_. It also keeps tcp_ open while its descriptor is duplicated.
    std::lock_guard lock(mutex_);
    if (closed_) co_return std::unexpected(asio::error::operation_aborted);
    // The duplicate lets this thread's reactor watch the same kernel queue. It shares the file
    // status flags, so the non-blocking mode set in ListenTcp holds for it too.
    int fd = ::fcntl(tcp_->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) co_return std::unexpected(error_code(errno, boost::system::system_category()));
    auto acceptor = std::make_shared<Tcp::acceptor>(platform::IoContextAt(loop));
    error_code ec;
    acceptor->assign(endpoint_.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return std::unexpected(ec);
    }
    l.acceptor = std::move(acceptor);
    l.queue.acceptor = l.acceptor.get();
  }
  std::shared_ptr<ConnectionSlot> slot;
  if (limiter_) {
    slot = co_await takeSlot(*l.acceptor);
    if (!slot) co_return std::unexpected(asio::error::operation_aborted);
  }
  if (Closed()) co_return std::unexpected(asio::error::operation_aborted);
  // The connection stays on the accepting loop's own context, so one thread both accepts and
  // serves it.
  auto accepted = co_await acceptTcp(l.queue, platform::IoContextAt(loop).get_executor());
  if (accepted) accepted->slot = std::move(slot);
  co_return accepted;
}

// Pending connections are taken straight from the queue, one accept4 each; only an empty
// queue waits for the reactor. A burst thus drains without a hand-off through the
// scheduler per connection, before the kernel's queue overflows.
asio::awaitable<std::expected<AcceptedConnection, error_code>> Listener::acceptTcp(
    AcceptQueue& queue, asio::any_io_executor connEx) {
  if (++queue.acceptedWithoutWait >= kAcceptsBeforeYield) {
    queue.acceptedWithoutWait = 0;  // let other work on this thread run now and then
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
  error_code ec;
  int fd;
  while ((fd = acceptPending(queue.acceptor->native_handle(), peer, peerLen, ec)) < 0) {
    if (ec != asio::error::would_block) co_return std::unexpected(ec);
    // Waiting gives other work its turn, so the count towards the next forced yield starts again.
    queue.acceptedWithoutWait = 0;
    auto [wec] = co_await queue.acceptor->async_wait(Tcp::acceptor::wait_read,
                                                     asio::as_tuple(asio::use_awaitable));
    if (wec) co_return std::unexpected(wec);
    if (Closed()) co_return std::unexpected(asio::error::operation_aborted);
  }
  Tcp::socket sock(connEx);
  sock.assign(endpoint_.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return std::unexpected(ec);
  }
  Tcp::endpoint remote;
  // Copies the raw address, bounded by what the endpoint can hold; resize then records its length,
  // and the family comes with the copied bytes.
  std::memcpy(remote.data(), &peer, std::min<std::size_t>(peerLen, remote.capacity()));
  remote.resize(std::min<std::size_t>(peerLen, remote.capacity()));
  co_return AcceptedConnection{std::move(sock), nullptr,
                               JoinHostPort(remote.address().to_string(), remote.port())};
}

// A second call returns success without doing anything. Run it on executor_, as CloseAsync does,
// since it closes the strand's own acceptor directly.
Status Listener::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return {};
    closed_ = true;
  }
  // Comes after closed_ is set, so a loop that resumes from its slot wait finds Closed() true and
  // does not accept.
  if (limiter_) limiter_->Close();
  error_code ec;
  Status closed;
  if (tcp_) {
    // The accept loops' duplicates share the socket: shutting it down stops listening at
    // once and wakes their waits; each duplicate is then closed on its own thread.
    ::shutdown(tcp_->native_handle(), SHUT_RDWR);
    std::vector<std::pair<unsigned, std::shared_ptr<Tcp::acceptor>>> loops;
    {
      std::lock_guard lock(mutex_);
      for (unsigned i = 0; i < loops_.size(); ++i)
        if (loops_[i].acceptor) loops.emplace_back(i, loops_[i].acceptor);
    }
    // The posted handler holds a shared_ptr, so the acceptor outlives the wait for its thread.
    // Errors are dropped; the returned status comes from closing tcp_.
    for (auto& [i, acceptor] : loops)
      asio::post(platform::IoContextAt(i), [acceptor] {
        error_code ignored;
        acceptor->close(ignored);
      });
    tcp_->close(ec);
    if (ec) closed = Fail("close tcp " + Address() + ": " + ec.message());
  } else if (unix_) {
    unix_->close(ec);
    if (ec) closed = Fail("close unix " + path_ + ": " + ec.message());
    // A file that is already gone counts as removed, and an unlink failure does not replace an
    // earlier close error.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT && closed)
      closed = Fail("remove " + path_ + ": " + std::strerror(errno));
  }
  return closed;
}

// Hops onto the strand and resumes the caller on its own executor. The lambda captures a bare
// this, so the caller must hold the listener until the result arrives, as HttpServer::Shutdown
// does with its copied list.
asio::awaitable<Status> Listener::CloseAsync() {
  co_return co_await asio::co_spawn(
      executor_, [this]() -> asio::awaitable<Status> { co_return Close(); }, asio::use_awaitable);
}

}  // namespace tidewell::platform::httpserver
