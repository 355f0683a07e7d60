// The HTTPS server against openssl s_client and curl on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/httpserver/tls_config.hpp"
#include "server_fixture.hpp"
#include "support/test_certs.hpp"
#include "test_client.hpp"

namespace tidewell::testing {
namespace {

using namespace std::chrono_literals;

// A TLS context with the test server's key pair; with clientCerts it also demands a client
// certificate from the test CA. A load error is thrown with its message, so broken test files show
// up as such and not later as a puzzling handshake failure.
std::shared_ptr<boost::asio::ssl::context> serverContext(bool clientCerts) {
  auto ctx = hs::NewTlsContext(true);
  auto loaded = hs::LoadKeyPair(*ctx, Certs().serverPem, Certs().serverKey);
  if (!loaded) throw std::runtime_error(loaded.error().message);
  if (clientCerts) {
    if (auto required = hs::RequireClientCertificates(*ctx, Certs().caPem); !required)
      throw std::runtime_error(required.error().message);
  }
  return ctx;
}

// Runs openssl s_client against the server's port; extra goes after the fixed options and input
// becomes its standard input. Without -verify_return_error, s_client carries on after a
// verification error, so status 0 stands for a completed handshake and not for a verified
// certificate.
ProcessResult sClient(const RunningServer& s, std::vector<std::string> extra,
                      const std::string& input = "") {
  std::vector<std::string> argv = {"openssl",  "s_client",
                                   "-connect", "127.0.0.1:" + std::to_string(s.Port()),
                                   "-CAfile",  Certs().caPem};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return RunProcess(argv, 20s, input);
}

// GET /echo by curl, presenting the client certificate signed by the test CA.
ProcessResult curlWithClientCertificate(const RunningServer& s) {
  // curl's own limit of 10 s is below the 15 s of RunProcess, so a stalled transfer ends with
  // curl's message in err before the process is killed. curl also checks the host name, so the
  // server certificate has to be valid for localhost.
  return RunProcess(
      {"curl", "-sS", "--max-time", "10", "--cacert", Certs().caPem, "--cert", Certs().clientPem,
       "--key", Certs().clientKey, "https://localhost:" + std::to_string(s.Port()) + "/echo"},
      15s);
}

class HttpsServer : public ::testing::Test {
 protected:
  // Each call builds a new listener and a new context, so tests share no server. A test that needs
  // to adjust the listener or the context calls StartServer itself.
  std::unique_ptr<RunningServer> Start(bool clientCerts = false,
                                       phttp::ServerSettings settings = {}) {
    return StartServer(LoopbackListener(), settings, TestHandler{}.Get(),
                       serverContext(clientCerts));
  }
};

TEST_F(HttpsServer, ProtocolVersions) {
  auto s = Start();
  struct Case {
    const char* flag;
    bool ok;
    const char* protocol;
  } cases[] = {{"-tls1_1", false, ""}, {"-tls1_2", true, "TLSv1.2"}, {"-tls1_3", true, "TLSv1.3"}};
  // Each flag pins s_client to one version, so the outcome tells whether the server accepts
  // exactly that version.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    auto r = sClient(*s, {c.flag});
    EXPECT_EQ(r.status == 0, c.ok) << r.out << r.err;
    if (c.ok) {
      EXPECT_NE(r.out.find(std::string("New, ") + c.protocol + ", Cipher is"), std::string::npos)
          << r.out;
    }
  }
}

// The first three rows together fix the order AES-256, AES-128, ChaCha20: the second has ChaCha20
// lose although the client lists it first, and the third shows that it is still accepted when
// offered alone.
TEST_F(HttpsServer, CipherSuitesFollowTheServerOrder) {
  auto s = Start();
  struct Case {
    const char* clientList;
    const char* chosen;  // empty: the handshake fails
  } cases[] = {
      // The client prefers AES-128; the server's order puts AES-256 first.
      {"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384",
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"ECDHE-ECDSA-AES128-SHA256", ""},  // CBC suite: not offered
      {"ECDHE-ECDSA-AES256-SHA", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clientList);
    // -cipher governs suites up to TLS 1.2 only. Without -tls1_2 the two sides could agree on a
    // TLS 1.3 suite, and the rows that expect a failure would connect.
    auto r = sClient(*s, {"-tls1_2", "-cipher", c.clientList});
    if (*c.chosen) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find(std::string("Cipher is ") + c.chosen), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.status, 0) << r.out;
    }
  }
}

TEST_F(HttpsServer, OnlyP256KeyExchange) {
  auto s = Start();
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    // X25519 alone leaves no group in common, so the handshake must fail.
    EXPECT_NE(sClient(*s, {version, "-groups", "X25519"}).status, 0);
    // With P-256 as second choice it must succeed. In TLS 1.3 a client usually sends its first key
    // share for the group it lists first, so this also covers the server asking for another share.
    auto ok = sClient(*s, {version, "-groups", "X25519:P-256"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    // prime256v1 is OpenSSL's own name for P-256, and the one s_client prints.
    EXPECT_NE(ok.out.find("prime256v1"), std::string::npos) << ok.out;
  }
}

// The first offer lists http/1.1 ahead of h2 and still gets h2. An offer with nothing in common
// does not break the connection: status stays 0 and no protocol is negotiated.
TEST_F(HttpsServer, AlpnChoosesByServerOrder) {
  auto s = Start();
  struct Case {
    const char* offer;
    std::string expected;
  } cases[] = {{"http/1.1,h2", "ALPN protocol: h2"},
               {"http/1.1", "ALPN protocol: http/1.1"},
               {"spdy/3", "No ALPN negotiated"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer);
    auto r = sClient(*s, {"-alpn", c.offer});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
  }
}

TEST_F(HttpsServer, OneCertificateForEveryServerName) {
  auto s = Start();
  for (const char* name : {"localhost", "unknown.example"}) {
    auto r = sClient(*s, {"-servername", name});
    EXPECT_EQ(r.status, 0) << r.err;
    // The blanks around the equals sign are part of how the openssl program prints a name, so this
    // text depends on the one installed.
    EXPECT_NE(r.out.find("subject=CN = server"), std::string::npos) << r.out;
  }
}

TEST_F(HttpsServer, ClientCertificatesWhenACAIsSet) {
  LogCapture logs;
  auto s = Start(true);
  // TLS 1.2 is needed here: in TLS 1.3 the client finishes its side before the server has judged
  // the certificate, so s_client could end with 0 despite the refusal.
  auto without = sClient(*s, {"-tls1_2"});
  EXPECT_NE(without.status, 0) << without.out;
  EXPECT_TRUE(logs.WaitFor("TLS handshake error from 127.0.0.1:", 3s)) << logs.Text();

  auto with = curlWithClientCertificate(*s);
  EXPECT_EQ(with.status, 0) << with.err;
  // The body shows that the request reached the handler, beyond the handshake having passed.
  EXPECT_EQ(with.out, "GET ");
}

TEST_F(HttpsServer, CaFileErrors) {
  // The process id keeps test programs running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("tw-h5-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string garbage = (dir / "garbage.pem").string();
  std::ofstream(garbage) << "not a certificate\n";
  auto ctx = hs::NewTlsContext(false);
  auto e = hs::RequireClientCertificates(*ctx, garbage);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "cannot parse CA certificate");
  auto missing = hs::RequireClientCertificates(*ctx, (dir / "none.pem").string());
  ASSERT_FALSE(missing);
  // rfind with position 0 can match only at the start, so this is a prefix test. The system's own
  // wording after the path is left open.
  EXPECT_EQ(missing.error().message.rfind("open ", 0), 0u) << missing.error();
  EXPECT_NE(missing.error().message.find("none.pem"), std::string::npos);
  // A directory cannot be read: that failure, for the CA file as for the key pair.
  auto directory = hs::RequireClientCertificates(*ctx, dir.string());
  ASSERT_FALSE(directory);
  // On Linux a directory can be opened for reading and only the read fails, hence "read" here
  // where the missing file gives "open".
  EXPECT_EQ(directory.error().message, "read " + dir.string() + ": Is a directory");
  auto certDirectory = hs::LoadKeyPair(*ctx, dir.string(), Certs().serverKey);
  ASSERT_FALSE(certDirectory);
  EXPECT_EQ(certDirectory.error().message, "read " + dir.string() + ": Is a directory");
  // Both files are usable on their own, so only the mismatch between certificate and key can cause
  // the error.
  auto badKey = hs::LoadKeyPair(*ctx, Certs().serverPem, Certs().clientKey);
  ASSERT_FALSE(badKey) << "a key that doesn't match the certificate was accepted";
  EXPECT_EQ(badKey.error().message.rfind("tls: ", 0), 0u) << badKey.error();
  std::filesystem::remove_all(dir);
}

// A key file protected by a pass phrase is refused at once: no prompt on the terminal or
// on standard error (which would hold up the start or sit among the log lines).
TEST_F(HttpsServer, EncryptedKeyIsRefusedWithoutAPrompt) {
  auto dir = std::filesystem::temp_directory_path() / ("tw-h5-enc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string encrypted = (dir / "encrypted.key").string();
  // The encrypted key is the server's own, so it belongs to the certificate loaded below and only
  // the pass phrase stands in the way.
  auto made = RunProcess({"openssl", "pkey", "-in", Certs().serverKey, "-aes256", "-passout",
                          "pass:secret", "-out", encrypted},
                         15s);
  ASSERT_EQ(made.status, 0) << made.err;
  auto ctx = hs::NewTlsContext(true);
  ::testing::internal::CaptureStderr();
  auto loaded = hs::LoadKeyPair(*ctx, Certs().serverPem, encrypted);
  // The capture redirects file descriptor 2 itself, so a prompt written by the TLS library would
  // be caught too. It must end before the first ASSERT, which may leave the test and would keep
  // standard error redirected.
  std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(loaded) << "an encrypted key was loaded without its pass phrase";
  EXPECT_EQ(loaded.error().message.rfind("tls: failed to load private key from ", 0), 0u)
      << loaded.error();
  EXPECT_EQ(printed, "");
  std::filesystem::remove_all(dir);
}

// Every certificate of a CA bundle that decodes is trusted, whatever comes before it; only
// a file where none decodes is refused.
TEST_F(HttpsServer, CaBundleEntriesThatDoNotDecodeAreSkipped) {
  auto dir =
      std::filesystem::temp_directory_path() / ("tw-h5-bundle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The PEM frame is well formed but its content is far too short for a certificate, so the entry
  // is found and then fails to decode.
  const std::string undecodable = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::ifstream caIn(Certs().caPem), keyIn(Certs().serverKey);
  std::string ca((std::istreambuf_iterator<char>(caIn)), {});
  std::string key((std::istreambuf_iterator<char>(keyIn)), {});
  struct Case {
    const char* name;
    std::string text;
    bool usable;
  } cases[] = {
      {"undecodable entry first", undecodable + ca, true},
      {"key and undecodable entry first", key + undecodable + ca, true},
      {"only undecodable entries", undecodable + key + undecodable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = (dir / "bundle.pem").string();
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the file is loaded. Every case reuses the same name.
    std::ofstream(file, std::ios::trunc) << c.text;
    // A new context for each case, because a CA trusted in an earlier one would stay trusted and
    // hide a failure.
    auto ctx = hs::NewTlsContext(true);
    ASSERT_TRUE(hs::LoadKeyPair(*ctx, Certs().serverPem, Certs().serverKey));
    auto required = hs::RequireClientCertificates(*ctx, file);
    if (!c.usable) {
      ASSERT_FALSE(required);
      EXPECT_EQ(required.error().message, "cannot parse CA certificate");
      continue;
    }
    ASSERT_TRUE(required) << required.error();
    auto s = StartServer(LoopbackListener(), {}, TestHandler{}.Get(), ctx);
    auto with = curlWithClientCertificate(*s);
    EXPECT_EQ(with.status, 0) << with.err;
    EXPECT_EQ(with.out, "GET ");
    // The counterpart of the curl call: skipping entries must not switch off the demand for a
    // certificate. TLS 1.2 again makes the refusal part of the handshake.
    auto without = sClient(*s, {"-tls1_2"});
    EXPECT_NE(without.status, 0) << "a client without a certificate got through";
  }
  std::filesystem::remove_all(dir);
}

TEST_F(HttpsServer, CurlOverHttp1AndHttp2) {
  auto s = Start();
  std::string u = "https://localhost:" + std::to_string(s->Port()) + "/echo";
  auto one = RunProcess(
      {"curl", "-sS", "--max-time", "10", "--http1.1", "--cacert", Certs().caPem, u}, 15s);
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "GET ");
  // -i puts the reply's header on standard output, where the status line is checked. Over TLS,
  // --http2 only offers h2 and can fall back to HTTP/1.1, so that line proves the negotiation.
  auto two = RunProcess(
      {"curl", "-sS", "--max-time", "10", "--http2", "-i", "--cacert", Certs().caPem, "-d", "x", u},
      15s);
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_TRUE(two.out.starts_with("HTTP/2 200")) << two.out;
  EXPECT_NE(two.out.find("x-protocol: HTTP/2.0"), std::string::npos) << two.out;
}

TEST_F(HttpsServer, LongHeaderFieldOverHttp1) {
  // openssl s_client, not curl: curl 7.88 sends no more than about 128 kB of a request
  // header over TLS.
  auto s = Start();
  // The expected 200006 is 1 byte for "x", 5 for "close" and 200000 for the long field.
  // Connection: close also lets s_client end, since -ign_eof keeps it reading after its input is
  // used up.
  std::string request =
      "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + std::string(200000, 'x') +
      "\r\n\r\n";
  // -quiet leaves out the session report, so the output begins with the reply itself.
  auto r = sClient(*s, {"-quiet", "-ign_eof", "-alpn", "http/1.1"}, request);
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200 OK")) << r.out.substr(0, 300) << r.err;
  // Host, Connection and the long field.
  EXPECT_NE(r.out.find("X-Header-Value-Bytes: 200006\r\n"), std::string::npos)
      << r.out.substr(0, 300);
}

TEST_F(HttpsServer, SilentAndGarbageClientsDoNotStopTheServer) {
  LogCapture logs;
  phttp::ServerSettings settings;
  // Short, so that the silent client's handshake runs out well within the 3 s allowed below.
  settings.readTimeout = 300ms;
  auto s = Start(false, settings);
  auto silent = RawClient::Tcp(s->Port());
  auto garbage = RawClient::Tcp(s->Port());
  garbage.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // ReadUntilClosed gives an empty text, not nothing, when the server closes without sending, so
  // the check passes for a bare close as well.
  EXPECT_TRUE(garbage.ReadUntilClosed(3s)) << "plain text on the TLS port kept open";
  EXPECT_TRUE(silent.ReadUntilClosed(3s)) << "silent client kept its handshake open";
  // The line is written just after the connection closes.
  for (int i = 0; i < 300 && CountLines(logs.Text(), "TLS handshake error from 127.0.0.1:") < 2;
       ++i)
    std::this_thread::sleep_for(10ms);
  // One line for each of the two clients. The loop above polls for up to 300 times 10 ms, about 3
  // s, before this check decides.
  EXPECT_GE(CountLines(logs.Text(), "TLS handshake error from 127.0.0.1:"), 2) << logs.Text();
  auto ok = RunProcess({"curl", "-sS", "--max-time", "10", "--cacert", Certs().caPem,
                        "https://localhost:" + std::to_string(s->Port()) + "/"},
                       15s);
  EXPECT_EQ(ok.out, "hello") << ok.err;
}

// At the connection limit, connections that never begin their handshake make room for
// a client that does.
TEST_F(HttpsServer, AtTheLimitSilentConnectionsMakeRoom) {
  auto listener = LoopbackListener();
  // Set before the server starts, so the limit holds from the first connection.
  listener->Limit(5);
  auto s = StartServer(listener, {}, TestHandler{}.Get(), serverContext(false));
  std::vector<RawClient> silent;
  // Twice the limit of 5. The vector keeps the sockets open while curl connects; when it grows,
  // the clients are moved and the emptied ones hold -1.
  for (int i = 0; i < 10; ++i) silent.push_back(RawClient::Tcp(s->Port()));
  auto ok = RunProcess({"curl", "-sS", "--max-time", "10", "--cacert", Certs().caPem,
                        "https://localhost:" + std::to_string(s->Port()) + "/"},
                       15s);
  EXPECT_EQ(ok.out, "hello") << ok.err;
  // front() is the client that connected first, so this also checks which connection gives way.
  EXPECT_TRUE(silent.front().ReadUntilClosed(5s)) << "the oldest silent connection was kept";
}

}  // namespace
}  // namespace tidewell::testing
