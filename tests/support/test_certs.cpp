/*
 * Runs make-certs.sh once per process and hands out one static record, whose file paths are filled
 * in only after the script succeeded.
 */
#include "support/test_certs.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

namespace tidewell::testing {

const TestCerts& Certs() {
  static std::once_flag once;
  static TestCerts certs;
  // If the script fails, the throw leaves the flag unset, so the next call to Certs() runs the
  // script again.
  std::call_once(once, [] {
    certs.dir = std::string(TIDEWELL_BINARY_DIR) + "/test-certs";
    std::string cmd = std::string("bash ") + TIDEWELL_SOURCE_DIR +
                      "/tests/support/make-certs.sh " + certs.dir;
    // flock: test binaries run in parallel and share the folder.
    std::string locked = "flock " + std::string(TIDEWELL_BINARY_DIR) + "/test-certs.lock " + cmd;
    if (std::system(locked.c_str()) != 0) throw std::runtime_error("make-certs.sh failed");
    // certs has static storage, so the lambda can use it without a capture.
    auto p = [](const char* f) { return certs.dir + "/" + f; };
    certs.caPem = p("ca.pem");
    certs.caKey = p("ca.key");
    certs.serverPem = p("server.pem");
    certs.serverKey = p("server.key");
    certs.clientPem = p("client.pem");
    certs.clientKey = p("client.key");
    certs.otherCaPem = p("other-ca.pem");
    certs.cnOnlyPem = p("cn-only.pem");
    certs.cnOnlyKey = p("cn-only.key");
  });
  return certs;
}

}  // namespace tidewell::testing
