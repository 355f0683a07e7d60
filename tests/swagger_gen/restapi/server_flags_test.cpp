/*
 * Checks how command-line words and environment variables end up in a Server record, and what the
 * parser prints for help and for errors. A Fixture ties a fresh Server to a parser whose output
 * goes to string streams and whose environment is a map, so the real environment and terminal play
 * no part. A test fills the map if it needs to, calls parse once, then compares the record, the
 * status or the captured text. The help test skips parsing and reads the parser's own help text.
 */
#include "swagger_gen/restapi/server_flags.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace tidewell::restapi {
namespace {

using namespace std::chrono_literals;

// The parser is built from server, so server has to be declared before it. The constructor then
// hands the parser out, err and a lookup that captures this, so a Fixture must stay where it was
// built.
struct Fixture {
  Server server;
  std::map<std::string, std::string> env;
  std::ostringstream out, err;
  platform::flags::Parser parser = NewParser(server, "/opt/bin/tidewell");

  Fixture() {
    parser.SetOutput(out, err);
    parser.SetWidth(400);  // one line per option
    parser.SetEnvironment([this](const std::string& name) -> std::optional<std::string> {
      // Runs at lookup time, so a test may fill env after construction but before parse. An absent
      // name gives nullopt, while a name mapped to "" gives an empty string, and the HOST case
      // depends on that difference.
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }

  // Takes the words by value because Parse wants writable char pointers. These point into words
  // and are good only during this call. No program name goes in front, just the arguments.
  ParseResult parse(std::vector<std::string> words) {
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    return Parse(parser, args);
  }
};

TEST(ServerFlags, DefaultsWithoutArgumentsOrEnvironment) {
  Fixture f;
  ASSERT_EQ(f.parse({}).status, ParseStatus::Ok);
  const Server& s = f.server;
  EXPECT_TRUE(s.EnabledListeners.empty());
  EXPECT_EQ(s.CleanupTimeout, 10s);
  EXPECT_EQ(s.GracefulTimeout, 15s);
  EXPECT_EQ(s.MaxHeaderSize, 1'000'000);
  EXPECT_EQ(s.MaxBufferedBodies, 0);  // a quarter of the usable memory, at most 1 GiB
  EXPECT_EQ(s.SocketPath, "/var/run/tidewell.sock");
  EXPECT_EQ(s.Host, "localhost");
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.ListenLimit, 0);
  EXPECT_EQ(s.KeepAlive, 3min);
  EXPECT_EQ(s.ReadTimeout, 30s);
  EXPECT_EQ(s.WriteTimeout, 60s);
  // Parsing leaves unset TLS options empty or zero, though their plain counterparts have defaults.
  // Listen fills them from the plain ones later, as TlsFallbacksAndSchemes checks.
  EXPECT_EQ(s.TLSHost, "");
  EXPECT_EQ(s.TLSPort, 0);
  EXPECT_EQ(s.TLSCertificate, "");
  EXPECT_EQ(s.TLSCertificateKey, "");
  EXPECT_EQ(s.TLSCACertificate, "");
  EXPECT_EQ(s.TLSListenLimit, 0);
  EXPECT_EQ(s.TLSKeepAlive, 0s);
  EXPECT_EQ(s.TLSReadTimeout, 0s);
  EXPECT_EQ(s.TLSWriteTimeout, 0s);
}

TEST(ServerFlags, EveryOptionReachesItsField) {
  Fixture f;
  // Uses both spellings, "--scheme=http" and "--scheme unix". The read, write and TLS timeouts get
  // different seconds, so options wired to each other's fields would show.
  auto r = f.parse({"--scheme=http",
                    "--scheme",
                    "unix",
                    "--cleanup-timeout=0",
                    "--graceful-timeout=1m",
                    "--max-header-size=1 MB",
                    "--max-buffered-bodies=256MiB",
                    "--socket-path=/tmp/s",
                    "--host=127.0.0.1",
                    "--port=8080",
                    "--listen-limit=5",
                    "--keep-alive=0",
                    "--read-timeout=1s",
                    "--write-timeout=2s",
                    "--tls-host=::1",
                    "--tls-port=8443",
                    "--tls-certificate=c.pem",
                    "--tls-key=k.pem",
                    "--tls-ca=ca.pem",
                    "--tls-listen-limit=6",
                    "--tls-keep-alive=4s",
                    "--tls-read-timeout=5s",
                    "--tls-write-timeout=6s",
                    "plain"});
  ASSERT_EQ(r.status, ParseStatus::Ok) << f.err.str();
  // A word that is no option is handed back to the caller, not refused.
  EXPECT_EQ(r.args, std::vector<std::string>{"plain"});
  const Server& s = f.server;
  EXPECT_EQ(s.EnabledListeners, (std::vector<std::string>{"http", "unix"}));
  // A bare 0 needs no unit, whereas a bare 10 is an error in BadValuesAndHelp.
  EXPECT_EQ(s.CleanupTimeout, 0s);
  EXPECT_EQ(s.GracefulTimeout, 1min);
  EXPECT_EQ(s.MaxHeaderSize, 1'000'000);
  // MiB counts in powers of ten here: 256MiB is 256 * 1,000,000, not 268,435,456.
  EXPECT_EQ(s.MaxBufferedBodies, 256'000'000);
  EXPECT_EQ(s.SocketPath, "/tmp/s");
  EXPECT_EQ(s.Host, "127.0.0.1");
  EXPECT_EQ(s.Port, 8080);
  EXPECT_EQ(s.ListenLimit, 5);
  EXPECT_EQ(s.KeepAlive, 0s);
  EXPECT_EQ(s.ReadTimeout, 1s);
  EXPECT_EQ(s.WriteTimeout, 2s);
  EXPECT_EQ(s.TLSHost, "::1");
  EXPECT_EQ(s.TLSPort, 8443);
  EXPECT_EQ(s.TLSCertificate, "c.pem");
  EXPECT_EQ(s.TLSCertificateKey, "k.pem");
  EXPECT_EQ(s.TLSCACertificate, "ca.pem");
  EXPECT_EQ(s.TLSListenLimit, 6);
  EXPECT_EQ(s.TLSKeepAlive, 4s);
  EXPECT_EQ(s.TLSReadTimeout, 5s);
  EXPECT_EQ(s.TLSWriteTimeout, 6s);
}

TEST(ServerFlags, EnvironmentFallbacks) {
  Fixture f;
  f.env = {{"HOST", ""},
           {"PORT", "9090"},
           {"TLS_HOST", "10.0.0.1"},
           {"TLS_PORT", "abc"},
           {"TLS_CERTIFICATE", "c.pem"},
           {"TLS_PRIVATE_KEY", "k.pem"},
           {"TLS_CA_CERTIFICATE", "ca.pem"}};
  ASSERT_EQ(f.parse({}).status, ParseStatus::Ok);
  EXPECT_EQ(f.server.Host, "");  // set but empty: no default
  EXPECT_EQ(f.server.Port, 9090);
  EXPECT_EQ(f.server.TLSHost, "10.0.0.1");
  EXPECT_EQ(f.server.TLSPort, 0);  // unusable value, silently zero
  EXPECT_EQ(f.server.TLSCertificate, "c.pem");
  EXPECT_EQ(f.server.TLSCertificateKey, "k.pem");
  EXPECT_EQ(f.server.TLSCACertificate, "ca.pem");
  // A bad TLS_PORT in the environment leaves no message, unlike a bad --port on the command line,
  // which ends the parse with an error.
  EXPECT_EQ(f.err.str(), "");

  // Needs a new record, as f already holds parsed values. With both sources set, the command
  // line's 8080 beats the environment's 9090.
  Fixture g;
  g.env = {{"PORT", "9090"}};
  ASSERT_EQ(g.parse({"--port=8080"}).status, ParseStatus::Ok);
  EXPECT_EQ(g.server.Port, 8080);
}

TEST(ServerFlags, BadValuesAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ParseStatus status;
    int exitCode;
  };
  // The errors are a size without a number, a duration without a unit, an unknown option and a
  // port too large for a signed 64-bit integer. Help also wins after a plain word.
  const Case cases[] = {
      {{"--max-header-size=big"}, ParseStatus::Error, 1},
      {{"--cleanup-timeout=10"}, ParseStatus::Error, 1},
      {{"--nosuch"}, ParseStatus::Error, 1},
      {{"--port=99999999999999999999"}, ParseStatus::Error, 1},
      {{"--help"}, ParseStatus::Help, 0},
      {{"plain", "-h"}, ParseStatus::Help, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.parse(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.ExitCode(), c.exitCode) << c.args[0];
    // Help text goes to out alone and error text to err alone. For "--nosuch", out must be empty
    // and err must not be.
    EXPECT_EQ(f.out.str().empty(), c.status != ParseStatus::Help) << c.args[0];
    EXPECT_EQ(f.err.str().empty(), c.status != ParseStatus::Error) << c.args[0];
  }
}

TEST(ServerFlags, HelpScreenNamesEveryOption) {
  Fixture f;
  EXPECT_EQ(f.parser.ShortDescription(), "Orvane Tidewell API");
  std::string help = f.parser.Help();
  // With a start position of 0, rfind can match only at the beginning, so this is a "starts with"
  // check.
  EXPECT_EQ(help.rfind("Usage:\n  tidewell [OPTIONS]\n\nDigital infra for Tidewell\n\n"
                       "Application Options:\n",
                       0),
            0u)
      << help;
  EXPECT_EQ(help.find("Orvane Tidewell API"), std::string::npos);
  // Each option's line, from its name to the end of its help text.
  const char* lines[] = {
      "--scheme= the listeners to enable, this can be repeated and defaults to the schemes in "
      "the swagger spec\n",
      "--cleanup-timeout= grace period for which to wait before killing idle connections "
      "(default: 10s)\n",
      "--graceful-timeout= grace period for which to wait before shutting down the server "
      "(default: 15s)\n",
      "--max-header-size= controls the maximum number of bytes the server will read parsing the "
      "request header's keys and values, including the request line. It does not limit the "
      "size of the request body. (default: 1MiB)\n",
      "--max-buffered-bodies= limits the request bodies the server holds at once, over all "
      "connections; past it the connection waiting longest for its body is closed, or the "
      "request refused with 503. Defaults to a quarter of the memory the process may use, at "
      "most 1GiB.\n",
      "--socket-path= the unix socket to listen on (default: /var/run/tidewell.sock)\n",
      "--host= the IP to listen on (default: localhost) [$HOST]\n",
      "--port= the port to listen on for insecure connections, defaults to a random value "
      "[$PORT]\n",
      "--listen-limit= limit the number of outstanding requests\n",
      "--keep-alive= sets the TCP keep-alive timeouts on accepted connections. It prunes dead "
      "TCP connections ( e.g. closing laptop mid-download) (default: 3m)\n",
      "--read-timeout= maximum duration before timing out read of the request (default: 30s)\n",
      "--write-timeout= maximum duration before timing out write of the response (default: "
      "60s)\n",
      "--tls-host= the IP to listen on for tls, when not specified it's the same as --host "
      "[$TLS_HOST]\n",
      "--tls-port= the port to listen on for secure connections, defaults to a random value "
      "[$TLS_PORT]\n",
      "--tls-certificate= the certificate to use for secure connections [$TLS_CERTIFICATE]\n",
      "--tls-key= the private key to use for secure connections [$TLS_PRIVATE_KEY]\n",
      "--tls-ca= the certificate authority file to be used with mutual tls auth "
      "[$TLS_CA_CERTIFICATE]\n",
      "--tls-listen-limit= limit the number of outstanding requests\n",
      "--tls-keep-alive= sets the TCP keep-alive timeouts on accepted connections. It prunes "
      "dead TCP connections ( e.g. closing laptop mid-download)\n",
      "--tls-read-timeout= maximum duration before timing out read of the request\n",
      "--tls-write-timeout= maximum duration before timing out write of the response\n",
  };
  // Collapse the alignment blanks so the check does not depend on the column.
  std::string squeezed;
  // Shortens runs of blanks to one but keeps line breaks. The added newline lets the last line
  // match even if the help text ends without one.
  for (char c : help + "\n")
    if (!(c == ' ' && !squeezed.empty() && squeezed.back() == ' ')) squeezed += c;
  std::size_t previous = 0;
  for (const char* line : lines) {
    std::size_t at = squeezed.find(std::string(" ") + line);
    EXPECT_NE(at, std::string::npos) << line;
    // Each find starts from the top, so growing positions prove the order. A missing line sets
    // previous to npos, the largest value, so the line after it is reported as out of order too.
    EXPECT_GT(at, previous) << "out of order: " << line;
    previous = at;
  }
  EXPECT_NE(squeezed.find("\nHelp Options:\n -h, --help Show this help message\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tidewell::restapi
