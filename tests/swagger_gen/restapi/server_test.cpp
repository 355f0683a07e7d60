// The Server record: listeners, serving and the signal-driven shutdown. Signal cases run
// the server in a child process (server_test_program) and watch its output.
#include "swagger_gen/restapi/server.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/test_certs.hpp"
#include "test_client.hpp"

namespace tidewell::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The process id keeps parallel test runs apart. Calling this again returns the same folder, since
// create_directories accepts an existing one. TempCleanup builds the same path by itself, so
// change both together.
std::string tempDir() {
  auto dir = fs::temp_directory_path() / ("tw-h5-server-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir.string();
}

// The port of the "Serving Tidewell at <scheme>://host:port" line, or 0.
int servingPort(const std::string& log, const std::string& scheme) {
  std::smatch m;
  // The closing newline means a port is read only from a finished line, never from the first
  // digits of one still being written.
  std::regex re("Serving Tidewell at " + scheme + "://127\\.0\\.0\\.1:(\\d+)\n");
  return std::regex_search(log, m, re) ? std::stoi(m[1]) : 0;
}

// Starts the test program with the given options. argvFor is static because it runs while child is
// still being initialised, and it puts the program's path in front of the arguments.
struct ServerProcess {
  explicit ServerProcess(std::vector<std::string> args) : child(argvFor(std::move(args))) {}
  static std::vector<std::string> argvFor(std::vector<std::string> args) {
    args.insert(args.begin(), SERVER_TEST_PROGRAM);
    return args;
  }
  ChildProcess child;
};

TEST(ServerRecord, ListenWritesBackTheBoundAddresses) {
  restapi::Server s;
  s.EnabledListeners = {"http", "https"};
  // A name goes in and the numeric address comes back. The ports start at 0, so the system picks
  // free ones and Listen stores them in the record.
  s.Host = "localhost";
  ASSERT_TRUE(s.Listen());
  EXPECT_EQ(s.Host, "127.0.0.1");
  EXPECT_GT(s.Port, 0);
  EXPECT_EQ(s.TLSHost, "127.0.0.1") << "TLS host falls back to the configured host";
  EXPECT_GT(s.TLSPort, 0);
  EXPECT_NE(s.TLSPort, s.Port);
  auto first = s.HTTPListener();
  // Two checks: the call succeeded, and the listener it returned is not null. For a scheme that
  // isn't enabled the call still succeeds but yields null, as the unix check below shows.
  ASSERT_TRUE(first && *first);
  // A second Listen must succeed and keep the listener already open, hence the comparison of
  // pointers.
  EXPECT_TRUE(s.Listen());
  EXPECT_EQ(*s.HTTPListener(), *first) << "listeners opened twice";
  EXPECT_EQ((*first)->Address(), "127.0.0.1:" + std::to_string(s.Port));
  EXPECT_EQ(*s.UnixListener(), nullptr) << "unix isn't enabled";
  (*first)->Close();
  (*s.TLSListener())->Close();

  restapi::Server v6;
  v6.EnabledListeners = {"http"};
  v6.Host = "::1";
  // Where ::1 cannot be bound, this part is passed over without failing. Elsewhere the address
  // needs brackets to set the host's own colons apart from the port.
  if (v6.Listen()) {
    EXPECT_EQ(v6.Host, "::1");
    EXPECT_EQ(v6.httpServerL->Address(), "[::1]:" + std::to_string(v6.Port));
    v6.httpServerL->Close();
  }
}

TEST(ServerRecord, TlsFallbacksAndSchemes) {
  restapi::Server s;
  s.EnabledListeners = {"https"};
  s.Host = "127.0.0.1";
  s.ListenLimit = 7;
  s.KeepAlive = 3min;
  s.ReadTimeout = 30s;
  s.WriteTimeout = 60s;
  // The one TLS limit set by hand. It must stay at 5s and not take the 60s of WriteTimeout, while
  // the unset ones copy 7, 3min and 30s.
  s.TLSWriteTimeout = 5s;
  ASSERT_TRUE(s.Listen());
  EXPECT_EQ(s.TLSListenLimit, 7);
  EXPECT_EQ(s.TLSKeepAlive, 3min);
  EXPECT_EQ(s.TLSReadTimeout, 30s);
  EXPECT_EQ(s.TLSWriteTimeout, 5s) << "a set TLS option keeps its value";
  s.httpsServerL->Close();

  // An empty list means https alone, and a filled list replaces that default. Scheme names match
  // by exact case, so "HTTP" does not enable "http".
  struct Case {
    std::vector<std::string> enabled;
    std::string scheme;
    bool has;
  } cases[] = {{{}, "https", true},
               {{}, "http", false},
               {{"HTTP"}, "http", false},
               {{"http", "unix"}, "unix", true},
               {{"http", "unix"}, "https", false}};
  for (const auto& c : cases) {
    restapi::Server r;
    r.EnabledListeners = c.enabled;
    EXPECT_EQ(r.hasScheme(c.scheme), c.has) << c.scheme;
  }
}

TEST(ServerRecord, ListenAndServeErrors) {
  restapi::Server bad;
  bad.EnabledListeners = {"http"};
  bad.Host = "127.0.0.1";
  // Above 65535, the highest TCP port. No handler is set here either, yet the port is what gets
  // reported, so listening comes before the handler check.
  bad.Port = 70000;
  auto e = bad.Serve();
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message.find("invalid port"), std::string::npos) << e.error();

  restapi::Server noHandler;
  noHandler.EnabledListeners = {"nothing"};
  auto h = noHandler.Serve();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "can't create the default handler, as no api is set");
}

TEST(ServerRecord, ShutdownFiresOnceFromManyThreads) {
  restapi::Server s;
  std::atomic<int> fired{0};
  // Three waiters and eight Shutdown calls must give 3 firings, not 24. The count is atomic
  // because the waiters run on other threads.
  for (int i = 0; i < 3; ++i) s.shutdown->AsyncWait([&] { ++fired; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { s.Shutdown(); });
  for (auto& t : threads) t.join();
  // Polls for up to 200 * 5 ms, one second, and stops early once all three have fired.
  for (int i = 0; i < 200 && fired < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fired, 3);
  EXPECT_EQ(s.shuttingDown, 1);
  std::atomic<bool> late{false};
  s.shutdown->AsyncWait([&] { late = true; });  // a later waiter is released at once
  for (int i = 0; i < 200 && !late; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(late);
  // Gives a stray second firing time to show up before the count is read again.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired, 3);
}

TEST(ServerSignals, SigtermStopsEveryServerAndRemovesTheSocket) {
  std::string sock = tempDir() + "/term.sock";
  // A leftover file at this path would make the unix listener fail with "address already in use",
  // as StartFailures shows.
  fs::remove(sock);
  ServerProcess p({"--scheme=unix", "--scheme=http", "--socket-path=" + sock});
  ASSERT_TRUE(p.child.WaitForStderr("Serving Tidewell at http://", 10s)) << p.child.Stderr();
  int port = servingPort(p.child.Stderr(), "http");
  ASSERT_GT(port, 0) << p.child.Stderr();
  EXPECT_TRUE(fs::exists(sock));
  auto r = RunProcess(
      {"curl", "-sS", "--max-time", "10", "--unix-socket", sock, "http://localhost/"}, 15s);
  EXPECT_EQ(r.out, "ok") << r.err;

  p.child.Signal(SIGTERM);
  auto status = p.child.Wait(10s);
  ASSERT_TRUE(status) << "no exit after SIGTERM";
  EXPECT_EQ(*status, 0);
  std::string err = p.child.Stderr();
  std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Serving Tidewell at unix://.*$)",
                  std::regex::multiline);
  EXPECT_TRUE(std::regex_search(err, line)) << err;
  // One signal gives one shutdown line, though two servers are running and each reports its own
  // stop.
  EXPECT_EQ(CountLines(err, "Shutting down... "), 1) << err;
  EXPECT_EQ(CountLines(err, "Stopped serving Tidewell at unix://" + sock), 1) << err;
  EXPECT_EQ(CountLines(err, "Stopped serving Tidewell at http://127.0.0.1:" + std::to_string(port)),
            1)
      << err;
  // This text starts the line logged when a server fails to stop in time, so it must be absent
  // here.
  EXPECT_EQ(err.find("HTTP server Shutdown"), std::string::npos) << err;
  // Compares the whole output, which fixes the order: one hook before the servers stop, one after,
  // then the return of Serve.
  EXPECT_EQ(p.child.Stdout(), "PreServerShutdown\nServerShutdown\nServe returned\n");
  EXPECT_FALSE(fs::exists(sock)) << "socket file left behind";
}

TEST(ServerSignals, SecondSigintWhileARequestFinishesInTheGracePeriod) {
  // The request takes 1000 ms and the grace period is 5000 ms, so it can finish after the first
  // signal.
  ServerProcess p({"--scheme=http", "--graceful-ms=5000"});
  ASSERT_TRUE(p.child.WaitForStderr("Serving Tidewell at http://", 10s)) << p.child.Stderr();
  int port = servingPort(p.child.Stderr(), "http");
  ChildProcess curl({"curl", "-sS", "--max-time", "10",
                     "http://127.0.0.1:" + std::to_string(port) + "/slow?ms=1000"});
  // Waits up to 5 s for the handler to start. A signal sent sooner might find no request in
  // progress.
  for (int i = 0; i < 500 && p.child.Stdout().find("slow started") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  p.child.Signal(SIGINT);
  // The second SIGINT must wait for this line, because two pending signals of the same kind can
  // merge into one.
  ASSERT_TRUE(p.child.WaitForStderr("Shutting down... ", 5s));
  p.child.Signal(SIGINT);
  ASSERT_TRUE(p.child.WaitForStderr("Server already shutting down", 5s)) << p.child.Stderr();
  // Wait returns nothing while the process is still running, so an empty result is the wanted one.
  EXPECT_FALSE(p.child.Wait(100ms)) << "second signal ended the process";
  auto status = p.child.Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  ASSERT_TRUE(curl.Wait(10s));
  EXPECT_EQ(curl.Stdout(), "slow done") << curl.Stderr();
  std::string err = p.child.Stderr();
  EXPECT_EQ(CountLines(err, "Server already shutting down"), 1) << err;
  EXPECT_EQ(err.find("HTTP server Shutdown"), std::string::npos) << err;
  EXPECT_NE(p.child.Stdout().find("ServerShutdown\nServe returned"), std::string::npos);
}

TEST(ServerSignals, RequestOutlivingTheGracePeriod) {
  ServerProcess p({"--scheme=http", "--graceful-ms=300"});
  ASSERT_TRUE(p.child.WaitForStderr("Serving Tidewell at http://", 10s)) << p.child.Stderr();
  int port = servingPort(p.child.Stderr(), "http");
  // The request would last 15 s and curl allows 20 s, so neither ends it early. An exit within the
  // 5 s allowed below must therefore come from the 300 ms grace period.
  ChildProcess curl({"curl", "-sS", "--max-time", "20",
                     "http://127.0.0.1:" + std::to_string(port) + "/slow?ms=15000"});
  for (int i = 0; i < 500 && p.child.Stdout().find("slow started") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  p.child.Signal(SIGTERM);
  auto status = p.child.Wait(5s);
  ASSERT_TRUE(status) << "did not end after the grace period";
  // Overrunning the grace period is logged but does not change the exit code.
  EXPECT_EQ(*status, 0);
  std::string err = p.child.Stderr();
  EXPECT_EQ(CountLines(err, "HTTP server Shutdown: context deadline exceeded"), 1) << err;
  EXPECT_EQ(p.child.Stdout(), "slow started\nPreServerShutdown\nServe returned\n")
      << "ServerShutdown must be skipped after a failure";
}

TEST(ServerSignals, OnlyUnknownSchemesStillWaitForASignal) {
  // Upper-case "HTTP" matches no scheme, so no server starts. The process must still wait for a
  // signal and run both hooks.
  ServerProcess p({"--scheme=HTTP"});
  EXPECT_FALSE(p.child.Wait(500ms)) << "process ended without a signal";
  p.child.Signal(SIGTERM);
  auto status = p.child.Wait(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::string err = p.child.Stderr();
  EXPECT_EQ(err.find("Serving"), std::string::npos) << err;
  EXPECT_EQ(p.child.Stdout(), "PreServerShutdown\nServerShutdown\nServe returned\n");
}

TEST(ServerSignals, StartFailures) {
  std::string dir = tempDir();
  std::string stale = dir + "/stale.sock";
  std::ofstream(stale) << "";
  std::string garbageCa = dir + "/garbage-ca.pem";
  std::ofstream(garbageCa) << "-----BEGIN NOTHING-----\n";
  const auto& certs = Certs();
  struct Case {
    std::vector<std::string> args;
    // A piece of the expected error text. "ddress already in use" leaves out the first letter so
    // that either case matches.
    std::string message;
  } cases[] = {
      {{"--scheme=unix", "--socket-path=" + stale}, "ddress already in use"},
      {{"--scheme=https"},
       "the required flags `--tls-certificate` and `--tls-key` were not specified"},
      {{"--scheme=https", "--tls-key=" + certs.serverKey},
       "the required flag `--tls-certificate` was not specified"},
      {{"--scheme=https", "--tls-certificate=" + certs.serverPem},
       "the required flag `--tls-key` was not specified"},
      {{"--scheme=https", "--tls-certificate=" + certs.serverPem, "--tls-key=" + certs.serverKey,
        "--tls-ca=" + garbageCa},
       "cannot parse CA certificate"},
      {{"--scheme=https", "--tls-certificate=" + dir + "/missing.pem",
        "--tls-key=" + certs.serverKey},
       "missing.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ServerProcess p(c.args);
    auto status = p.child.Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(p.child.Stderr().find(c.message), std::string::npos) << p.child.Stderr();
    EXPECT_EQ(p.child.Stderr().find("Serving Tidewell at https"), std::string::npos);
  }
  // The failed start must not delete a file it did not create.
  EXPECT_TRUE(fs::exists(stale));
}

TEST(ServerSignals, HttpsWithClientCertificates) {
  const auto& certs = Certs();
  ServerProcess p({"--scheme=https", "--tls-certificate=" + certs.serverPem,
                   "--tls-key=" + certs.serverKey, "--tls-ca=" + certs.caPem});
  ASSERT_TRUE(p.child.WaitForStderr("Serving Tidewell at https://", 10s)) << p.child.Stderr();
  int port = servingPort(p.child.Stderr(), "https");
  std::string u = "https://localhost:" + std::to_string(port) + "/";
  // This client trusts the server but shows no certificate of its own. With --tls-ca set the
  // handshake must fail, and the next request proves that the server goes on serving.
  auto refused = RunProcess({"curl", "-sS", "--max-time", "10", "--cacert", certs.caPem, u}, 15s);
  EXPECT_NE(refused.status, 0);
  EXPECT_TRUE(p.child.WaitForStderr("TLS handshake error", 5s)) << p.child.Stderr();
  auto ok = RunProcess({"curl", "-sS", "--max-time", "10", "--cacert", certs.caPem, "--cert",
                        certs.clientPem, "--key", certs.clientKey, u},
                       15s);
  EXPECT_EQ(ok.out, "ok") << ok.err;
  p.child.Signal(SIGTERM);
  auto status = p.child.Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(CountLines(p.child.Stderr(),
                       "Stopped serving Tidewell at https://127.0.0.1:" + std::to_string(port)),
            1);
}

// Removes this process's temporary folder when the tests are done.
struct TempCleanup : ::testing::Environment {
  // The error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("tw-h5-server-" + std::to_string(::getpid())), ec);
  }
};
// Initialising this variable registers the environment before main runs the tests. GoogleTest
// takes ownership of the object, so nothing here deletes it.
const auto* const kTempCleanup = ::testing::AddGlobalTestEnvironment(new TempCleanup);

}  // namespace
}  // namespace tidewell::testing
