// The HTTP server record: every server option with its run-time state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/handler.hpp"

namespace tidewell::restapi {

namespace operations {
class TidewellAPI;
}

using Duration = std::chrono::nanoseconds;

class Server {
 public:
  // Options (filled by the command line).
  std::vector<std::string> EnabledListeners;
  Duration CleanupTimeout{0};
  Duration GracefulTimeout{0};
  std::int64_t MaxHeaderSize = 0;
  std::string SocketPath;

  std::string Host;
  std::int64_t Port = 0;
  std::int64_t ListenLimit = 0;
  Duration KeepAlive{0};
  Duration ReadTimeout{0};
  Duration WriteTimeout{0};

  std::string TLSHost;
  std::int64_t TLSPort = 0;
  std::string TLSCertificate;
  std::string TLSCertificateKey;
  std::string TLSCACertificate;
  std::int64_t TLSListenLimit = 0;
  Duration TLSKeepAlive{0};
  Duration TLSReadTimeout{0};
  Duration TLSWriteTimeout{0};

  // The serving operations, listener and run-time fields are added with the server
  // implementation (Listen, Serve, Shutdown, ...).
};

}  // namespace tidewell::restapi
