/*
 * Builds the command-line parser and turns its outcome into a ParseResult. NewParser ties each
 * option to the address of a Server field, so parsing writes straight into the record that Listen
 * and Serve read later. ParseCommandLine joins the steps for main: it splits the program name from
 * the words, builds the parser and hands both to Parse.
 */
#include "swagger_gen/restapi/server_flags.hpp"

namespace tidewell::restapi {

namespace flags = platform::flags;

// The parser works through pointers into server, so that record must stay in place for as long as
// the parser is used.
flags::Parser NewParser(Server& server, std::string_view programPath) {
  flags::Parser parser(programPath);
  parser.SetShortDescription("Orvane Tidewell API");
  parser.SetLongDescription("Digital infra for Tidewell");

  // These texts are constants because the plain options and their TLS twins share them.
  constexpr const char* kListenLimit = "limit the number of outstanding requests";
  constexpr const char* kKeepAlive =
      "sets the TCP keep-alive timeouts on accepted connections. It prunes dead TCP "
      "connections ( e.g. closing laptop mid-download)";
  constexpr const char* kReadTimeout = "maximum duration before timing out read of the request";
  constexpr const char* kWriteTimeout = "maximum duration before timing out write of the response";

  // Each entry gives name, help text, default and environment variable by position, so an entry
  // that names a variable must also fill the default's place. The TLS limit, keep-alive and
  // timeouts have no default on purpose of inheritance: left at zero, they take the plain values
  // in Listen, so --read-timeout=45s alone also sets TLS reads to 45s. Likewise
  // max-buffered-bodies left at zero makes Serve work out the limit from the usable memory.
  flags::Group options("Application Options");
  options
      .Add({"scheme",
            "the listeners to enable, this can be repeated and defaults to the schemes in the "
            "swagger spec"},
           &server.EnabledListeners)
      .Add({"cleanup-timeout", "grace period for which to wait before killing idle connections",
            "10s"},
           &server.CleanupTimeout)
      .Add({"graceful-timeout", "grace period for which to wait before shutting down the server",
            "15s"},
           &server.GracefulTimeout)
      .AddByteSize({"max-header-size",
                    "controls the maximum number of bytes the server will read parsing the "
                    "request header's keys and values, including the request line. It does not "
                    "limit the size of the request body.",
                    "1MiB"},
                   &server.MaxHeaderSize)
      .AddByteSize({"max-buffered-bodies",
                    "limits the request bodies the server holds at once, over all "
                    "connections; past it the connection waiting longest for its body is "
                    "closed, or the request refused with 503. Defaults to a quarter of the "
                    "memory the process may use, at most 1GiB."},
                   &server.MaxBufferedBodies)
      .Add({"socket-path", "the unix socket to listen on", "/var/run/tidewell.sock"},
           &server.SocketPath)
      .Add({"host", "the IP to listen on", "localhost", "HOST"}, &server.Host)
      .Add({"port", "the port to listen on for insecure connections, defaults to a random value",
            "", "PORT"},
           &server.Port)
      .Add({"listen-limit", kListenLimit}, &server.ListenLimit)
      .Add({"keep-alive", kKeepAlive, "3m"}, &server.KeepAlive)
      .Add({"read-timeout", kReadTimeout, "30s"}, &server.ReadTimeout)
      .Add({"write-timeout", kWriteTimeout, "60s"}, &server.WriteTimeout)
      .Add({"tls-host", "the IP to listen on for tls, when not specified it's the same as --host",
            "", "TLS_HOST"},
           &server.TLSHost)
      .Add({"tls-port", "the port to listen on for secure connections, defaults to a random value",
            "", "TLS_PORT"},
           &server.TLSPort)
      .Add({"tls-certificate", "the certificate to use for secure connections", "",
            "TLS_CERTIFICATE"},
           &server.TLSCertificate)
      .Add({"tls-key", "the private key to use for secure connections", "", "TLS_PRIVATE_KEY"},
           &server.TLSCertificateKey)
      .Add({"tls-ca", "the certificate authority file to be used with mutual tls auth", "",
            "TLS_CA_CERTIFICATE"},
           &server.TLSCACertificate)
      .Add({"tls-listen-limit", kListenLimit}, &server.TLSListenLimit)
      .Add({"tls-keep-alive", kKeepAlive}, &server.TLSKeepAlive)
      .Add({"tls-read-timeout", kReadTimeout}, &server.TLSReadTimeout)
      .Add({"tls-write-timeout", kWriteTimeout}, &server.TLSWriteTimeout);
  // The option table is fixed and valid, so the parser cannot refuse this group.
  parser.AddGroup(std::move(options));
  return parser;
}

ParseResult Parse(flags::Parser& parser, std::span<char* const> args) {
  // Copied into owned strings, as the parser takes a vector of words and not the raw argument
  // pointers.
  std::vector<std::string> words(args.begin(), args.end());
  auto parsed = parser.Parse(words);
  if (parsed) return {ParseStatus::Ok, std::move(*parsed)};
  // A request for help arrives as an error of kind Help. It is kept apart so that ExitCode gives 0
  // for it and 1 for a real mistake; both carry no plain arguments.
  return {parsed.error().kind == flags::ErrorKind::Help ? ParseStatus::Help : ParseStatus::Error,
          {}};
}

// For argv of {"tidewell", "--port=8080"} the parser is named tidewell and gets only
// "--port=8080". An empty argv is legal, and both checks are needed for it: argv[0] and subspan(1)
// are undefined on an empty span.
ParseResult ParseCommandLine(Server& server, std::span<char* const> argv) {
  flags::Parser parser = NewParser(server, argv.empty() ? "tidewell" : argv[0]);
  return Parse(parser, argv.empty() ? argv : argv.subspan(1));
}

}  // namespace tidewell::restapi
