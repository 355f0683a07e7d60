// A throw-away PKI for tests, made once per build tree by make-certs.sh.
#pragma once

#include <string>

namespace tidewell::testing {

struct TestCerts {
  std::string dir;
  std::string caPem, caKey, serverPem, serverKey, clientPem, clientKey, otherCaPem;
  std::string cnOnlyPem, cnOnlyKey;  // names localhost in its CN only, no subjectAltName
};

// Creates the files on first use (thread-safe) and returns their paths.
const TestCerts& Certs();

}  // namespace tidewell::testing
