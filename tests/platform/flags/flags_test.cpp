/*
 * Drives the flag parser from outside: values from the command line, environment and defaults, the
 * error texts, the help screen and the refusal of bad option groups. `Fixture` binds a parser to
 * its own fields, a map standing in for the environment and two string streams, so each test sets
 * `env`, calls `parse` and then reads the fields and streams. Since parsing writes into those
 * fields, a test that needs fresh values builds another fixture.
 */
#include "platform/flags/flags.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace tidewell::platform::flags {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A parser over a handful of fields of every kind, with its own environment and output.
struct Fixture {
  std::vector<std::string> schemes;
  std::string host;
  std::int64_t port = 0;
  nanoseconds timeout{0};
  std::int64_t headerSize = 0;
  std::map<std::string, std::string> env;
  std::ostringstream out, err;
  // Declared after the fields and streams it refers to, so it is destroyed before them.
  Parser parser{"/usr/local/bin/tool"};

  // The parser keeps pointers to the fields, and the environment callback captures `this`, so a
  // fixture must stay where it was built.
  Fixture() {
    Group group("Application Options");
    // The braces give name, description, default and environment variable. An empty default, as
    // for port, means there is none: the help screen then shows no "(default: ...)" part.
    group.Add({"scheme", "listeners to enable"}, &schemes)
        .Add({"host", "the IP to listen on", "localhost", "HOST"}, &host)
        .Add({"port", "the port", "", "PORT"}, &port)
        .Add({"timeout", "how long to wait", "10s", "TIMEOUT"}, &timeout)
        .AddByteSize({"max-header-size", "header limit", "1MiB"}, &headerSize);
    // The group is moved in, so options have to be added to it before this call.
    EXPECT_TRUE(parser.AddGroup(std::move(group)));
    parser.SetLongDescription("A tool for testing");
    parser.SetOutput(out, err);
    parser.SetWidth(80);
    parser.SetEnvironment([this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }

  std::expected<std::vector<std::string>, Error> parse(std::vector<std::string> args) {
    return parser.Parse(args);
  }
};

TEST(FlagsParse, ValuesFromCommandLineEnvironmentAndDefaults) {
  Fixture f;
  f.env = {{"PORT", "9090"}, {"HOST", "example.test"}};
  auto rest = f.parse({"--port=8080", "--timeout", "1m30s"});
  ASSERT_TRUE(rest);
  EXPECT_EQ(f.port, 8080);            // command line beats the environment
  EXPECT_EQ(f.host, "example.test");  // environment beats the default
  EXPECT_EQ(f.timeout, 90s);
  // The suffix MiB counts in powers of ten here, so 1MiB is 1,000,000 and not 1,048,576.
  EXPECT_EQ(f.headerSize, 1'000'000);  // default
  EXPECT_TRUE(f.schemes.empty());
  EXPECT_EQ(f.out.str() + f.err.str(), "");

  // With neither arguments nor environment, the defaults apply, and port, which has none, ends at
  // 0.
  Fixture g;
  ASSERT_TRUE(g.parse({}));
  EXPECT_EQ(g.host, "localhost");
  EXPECT_EQ(g.port, 0);
  EXPECT_EQ(g.timeout, 10s);
}

TEST(FlagsParse, EnvironmentSetButUnusableLeavesZeroWithoutDefault) {
  struct Case {
    const char* var;
    const char* value;
  };
  for (auto c : {Case{"HOST", ""}, Case{"PORT", ""}, Case{"PORT", "abc"}, Case{"TIMEOUT", "10"},
                 Case{"TIMEOUT", ""}}) {
    Fixture f;
    // Starts from a value other than 0, so that the 0 expected below must have been written by the
    // parser.
    f.port = 5;
    f.env = {{c.var, c.value}};
    // An unusable variable is no error, unlike the same text on the command line: PORT=abc parses,
    // while --port=abc fails. The default is not used in its place either: TIMEOUT=10 gives 0s,
    // not 10s.
    ASSERT_TRUE(f.parse({})) << c.var << "=" << c.value;
    const std::string var = c.var;
    if (var == "HOST") {
      EXPECT_EQ(f.host, "") << c.value;
    } else if (var == "PORT") {
      EXPECT_EQ(f.port, 0) << c.value;
    } else {
      EXPECT_EQ(f.timeout, 0s) << c.value;
    }
    EXPECT_EQ(f.err.str(), "");
  }
}

TEST(FlagsParse, RepeatedOptionsAndPlainArguments) {
  Fixture f;
  // Both "--port 1" and "--port=2" forms are mixed with plain words. A lone "-" is a plain
  // argument, and after "--" even "--nosuch" and "--help" are passed through unread.
  auto rest = f.parse({"a", "--scheme=http", "--port", "1", "b", "--scheme", "unix", "--port=2",
                       "-", "--", "--nosuch", "--help"});
  ASSERT_TRUE(rest);
  EXPECT_EQ(f.schemes, (std::vector<std::string>{"http", "unix"}));
  EXPECT_EQ(f.port, 2);  // last value wins
  EXPECT_EQ(*rest, (std::vector<std::string>{"a", "b", "-", "--nosuch", "--help"}));
}

TEST(FlagsParse, NegativeNumbersAndDashWordsAsValues) {
  Fixture f;
  // As a separate word, "-1" is taken by a number option and "-5s" by a duration, but a text
  // option refuses "-1", as the error table below shows. "---x" does not count as an option, so
  // host accepts it.
  ASSERT_TRUE(f.parse({"--port", "-1", "--timeout", "-5s", "--host", "---x"}));
  EXPECT_EQ(f.port, -1);
  EXPECT_EQ(f.timeout, -5s);
  EXPECT_EQ(f.host, "---x");
  Fixture g;
  // After "=" the text is taken as it is, so "-x" is a value here, while "--host -x" would be read
  // as an option in the wrong place.
  ASSERT_TRUE(g.parse({"--host=-x", "--scheme", "-"}));
  EXPECT_EQ(g.host, "-x");
  EXPECT_EQ(g.schemes, std::vector<std::string>{"-"});
}

TEST(FlagsParse, ErrorsArePrintedToStandardError) {
  struct Case {
    std::vector<std::string> args;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {{"--nosuch"}, ErrorKind::UnknownFlag, "unknown flag `nosuch'"},
      {{"--nosuch=1"}, ErrorKind::UnknownFlag, "unknown flag `nosuch'"},
      {{"-x"}, ErrorKind::UnknownFlag, "unknown flag `x'"},
      {{"--port"}, ErrorKind::ExpectedArgument, "expected argument for flag `--port'"},
      {{"--host", "--port=1"},
       ErrorKind::ExpectedArgument,
       "expected argument for flag `--host', but got option `--port=1'"},
      {{"--host", "-v"},
       ErrorKind::ExpectedArgument,
       "expected argument for flag `--host', but got option `-v'"},
      {{"--host", "-1"},
       ErrorKind::ExpectedArgument,
       "expected argument for flag `--host', but got option `-1'"},
      {{"--port", "-v"},
       ErrorKind::ExpectedArgument,
       "expected argument for flag `--port', but got option `-v'"},
      {{"--host", "--"},
       ErrorKind::ExpectedArgument,
       "expected argument for flag `--host', but got double dash `--'"},
      {{"--port=abc"},
       ErrorKind::InvalidArgument,
       "invalid argument for flag `--port' (expected int64): parsing \"abc\": invalid syntax"},
      {{"--timeout=10"},
       ErrorKind::InvalidArgument,
       "invalid argument for flag `--timeout' (expected duration): missing unit in duration "
       "\"10\""},
      {{"--max-header-size=big"},
       ErrorKind::InvalidArgument,
       "invalid argument for flag `--max-header-size' (expected byte size): invalid size: 'big'"},
      // The first error ends parsing: a later help request is not looked at.
      {{"--port=x", "--help"},
       ErrorKind::InvalidArgument,
       "invalid argument for flag `--port' (expected int64): parsing \"x\": invalid syntax"},
      {{"--help=yes"}, ErrorKind::BoolFlagArgument, "bool flag `--help' cannot have an argument"},
  };
  // Each row gets a new fixture, so the error stream holds the message of that row alone.
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.parse(c.args);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    // The returned message and the printed one are the same text; printing adds just the newline.
    EXPECT_EQ(f.err.str(), std::string(c.message) + "\n");
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(FlagsHelp, ScreenLayout) {
  Fixture f;
  // The help request ends parsing, so the unknown flag after it is not reported. Help comes back
  // as an error kind, but its text goes to the standard output stream.
  auto r = f.parse({"--port=1", "-h", "--nosuch"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Help);
  EXPECT_EQ(f.err.str(), "");
  EXPECT_EQ(f.out.str(),
            "Usage:\n"
            "  tool [OPTIONS]\n"
            "\n"
            "A tool for testing\n"
            "\n"
            "Application Options:\n"
            "      --scheme=           listeners to enable\n"
            "      --host=             the IP to listen on (default: localhost) [$HOST]\n"
            "      --port=             the port [$PORT]\n"
            "      --timeout=          how long to wait (default: 10s) [$TIMEOUT]\n"
            "      --max-header-size=  header limit (default: 1MiB)\n"
            "\n"
            "Help Options:\n"
            "  -h, --help              Show this help message\n");
  Fixture g;
  ASSERT_FALSE(g.parse({"--help"}));
  // The first fixture was given --port=1 and this one nothing, yet the screens are equal: help
  // shows defaults, not current values.
  EXPECT_EQ(g.out.str(), f.out.str());
}

TEST(FlagsHelp, WrapsLongTextsUnderTheirColumn) {
  Parser parser("p");
  std::string value;
  Group group("Application Options");
  group.Add({"long", "one two three four five six seven eight nine ten eleven twelve"}, &value);
  ASSERT_TRUE(parser.AddGroup(std::move(group)));
  // The description column starts at 15 in this group, which leaves 25 characters of text a line.
  // "one two three four five" takes 23, and adding " six" would make 27, so the break falls there.
  parser.SetWidth(40);
  std::string help = parser.Help();
  EXPECT_NE(help.find("      --long=  one two three four five\n"
                      "               six seven eight nine ten\n"
                      "               eleven twelve\n"),
            std::string::npos)
      << help;
  // Walks the text line by line; a last line without a newline ends at the end of the text.
  for (std::size_t start = 0, end; start < help.size(); start = end + 1) {
    end = help.find('\n', start);
    if (end == std::string::npos) end = help.size();
    EXPECT_LE(end - start, 40u) << help.substr(start, end - start);
  }
}

TEST(FlagsGroups, RefusesClashingNamesAndBadDefaults) {
  Fixture f;
  std::string other;
  std::int64_t number = 0;
  Group clash("Extra");
  clash.Add({"host", "again"}, &other);
  auto e = f.parser.AddGroup(std::move(clash));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, ErrorKind::InvalidGroup);
  EXPECT_EQ(e.error().message, "option `--host' uses the same long name as another option");
  Group help("Extra");
  // The parser's own help option already holds this name, so a group cannot take it.
  help.Add({"help", "mine"}, &other);
  EXPECT_FALSE(f.parser.AddGroup(std::move(help)));
  Group badDefault("Extra");
  // The default is checked when the group is added, before any parsing.
  badDefault.Add({"count", "a number", "many"}, &number);
  auto bad = f.parser.AddGroup(std::move(badDefault));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "invalid default for flag `--count': parsing \"many\": invalid syntax");

  // An accepted extra group shows under its own heading and parses.
  Group extra("Extra Options");
  // The name "count" is free although the refused group above used it: a refused group leaves no
  // option behind.
  extra.Add({"count", "a number", "3"}, &number);
  ASSERT_TRUE(f.parser.AddGroup(std::move(extra)));
  ASSERT_TRUE(f.parse({"--host=h"}));
  EXPECT_EQ(number, 3);
  EXPECT_NE(f.parser.Help().find("\nExtra Options:\n      --count="), std::string::npos);
}

}  // namespace
}  // namespace tidewell::platform::flags
