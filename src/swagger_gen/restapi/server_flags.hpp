// The server's command line: every option bound to its Server field, with help texts,
// defaults and environment fallbacks.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flags/flags.hpp"
#include "swagger_gen/restapi/server.hpp"

namespace tidewell::restapi {

// A parser over the server's option fields, with the command's descriptions set.
platform::flags::Parser NewParser(Server& server, std::string_view programPath);

enum class ParseStatus { Ok, Help, Error };

struct ParseResult {
  ParseStatus status = ParseStatus::Ok;
  std::vector<std::string> args;  // plain arguments (ignored by the service)

  // The process exit status for a failed parse: 0 for help, 1 for every other error.
  int ExitCode() const { return status == ParseStatus::Error ? 1 : 0; }
};

// Parses the words after the program name; the parser prints help and errors itself.
ParseResult Parse(platform::flags::Parser& parser, std::span<char* const> args);

// argv as given to main: argv[0] names the program, the rest are parsed.
ParseResult ParseCommandLine(Server& server, std::span<char* const> argv);

}  // namespace tidewell::restapi
