/*
 * Runs redis-server as a child process on a port picked once in the constructor, so a restart
 * comes back at the same URL. Whether server_ is set tells if there is a process: Start does
 * nothing when it is, and the other controls do nothing when it is not. Start returns only after
 * the server has reported that it accepts connections.
 */
#include "support/redis_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>

namespace tidewell::testing {

namespace {

// Binding to port 0 makes the kernel choose. The socket is closed again so that redis-server can
// bind the port itself.
unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

RedisServer::RedisServer(std::optional<RedisTls> tls) : tls_(std::move(tls)), port_(freePort()) {
  Start();
}

RedisServer::~RedisServer() { Stop(); }

std::string RedisServer::Url(int database) const {
  return (tls_ ? "rediss" : "redis") + std::string("://127.0.0.1:") + std::to_string(port_) + "/" +
         std::to_string(database);
}

void RedisServer::Start() {
  if (server_) return;
  std::vector<std::string> args{"/usr/bin/redis-server", "--bind", "127.0.0.1", "--save", "",
                                "--appendonly",          "no"};
  if (tls_) {
    // Port 0 turns the plain listener off, leaving TLS as the only way in.
    args.insert(args.end(),
                {"--port", "0", "--tls-port", std::to_string(port_), "--tls-cert-file",
                 tls_->certFile, "--tls-key-file", tls_->keyFile, "--tls-auth-clients", "no"});
  } else {
    args.insert(args.end(), {"--port", std::to_string(port_)});
  }
  server_ = std::make_unique<ChildProcess>(std::move(args));
  if (!server_->WaitForOutput("Ready to accept connections", std::chrono::seconds(10))) {
    // The output is copied before the child object goes; with server_ empty again, a later Start
    // can try afresh.
    std::string output = server_->Output();
    server_.reset();
    throw std::runtime_error("redis-server did not start: " + output);
  }
}

void RedisServer::Pause() {
  if (server_) server_->Signal(SIGSTOP);
}

void RedisServer::Resume() {
  if (server_) server_->Signal(SIGCONT);
}

void RedisServer::Stop() {
  if (!server_) return;
  // SIGKILL also ends a process that Pause has stopped, which would not act on SIGTERM until
  // resumed.
  server_->Signal(SIGKILL);  // as a crash: nothing is saved, clients see the connection drop
  server_->Wait(std::chrono::seconds(10));
  server_.reset();
}

}  // namespace tidewell::testing
