// A small command-line parser: long options (--name=value or --name value), the built-in
// -h/--help, repeatable list options, environment fallbacks and defaults, a help screen
// and printed errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tidewell::platform::flags {

enum class ValueKind { Text, TextList, Integer, Duration, ByteSize };

// What the help screen and the value resolution need to know about one option.
struct OptionSpec {
  std::string name{};          // long name, without the dashes
  std::string description{};   // help text
  std::string defaultValue{};  // as written on the help screen; empty: no default
  std::string envVar{};        // fallback variable; empty: none
};

struct Option {
  OptionSpec spec;
  ValueKind kind = ValueKind::Text;
  std::variant<std::string*, std::vector<std::string>*, std::int64_t*, std::chrono::nanoseconds*>
      target;
};

// A titled set of options, shown under its short description on the help screen.
class Group {
 public:
  explicit Group(std::string shortDescription, std::string longDescription = {});

  Group& Add(OptionSpec spec, std::string* target);
  Group& Add(OptionSpec spec, std::vector<std::string>* target);  // repeatable
  Group& Add(OptionSpec spec, std::int64_t* target);
  Group& Add(OptionSpec spec, std::chrono::nanoseconds* target);
  Group& AddByteSize(OptionSpec spec, std::int64_t* target);

  const std::string& ShortDescription() const { return shortDescription_; }
  const std::string& LongDescription() const { return longDescription_; }
  const std::vector<Option>& Options() const { return options_; }

 private:
  std::string shortDescription_;
  std::string longDescription_;
  std::vector<Option> options_;
};

enum class ErrorKind {
  Help,              // -h or --help: the message is the help screen
  UnknownFlag,       // an option that no group declares
  ExpectedArgument,  // an option that takes a value got none
  InvalidArgument,   // a value that does not convert
  BoolFlagArgument,  // --help=value
  InvalidGroup,      // a group the parser refuses (duplicate name, bad default)
};

struct Error {
  ErrorKind kind;
  std::string message;
};

// Returns the variable's value when it is set (even to the empty text).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

class Parser {
 public:
  // programPath: the program's first command-line word; the help screen shows its last
  // path element.
  explicit Parser(std::string_view programPath);

  void SetShortDescription(std::string text) { shortDescription_ = std::move(text); }
  void SetLongDescription(std::string text) { longDescription_ = std::move(text); }
  const std::string& ShortDescription() const { return shortDescription_; }
  const std::string& LongDescription() const { return longDescription_; }

  // Refuses a group whose option names clash or whose defaults do not convert.
  std::expected<void, Error> AddGroup(Group group);

  void SetEnvironment(EnvLookup lookup) { env_ = std::move(lookup); }
  void SetOutput(std::ostream& out, std::ostream& err);
  // Width the help screen is wrapped to; by default the terminal's, or 80.
  void SetWidth(int columns) { width_ = columns; }

  // Parses the words after the program name. Fills the bound fields and returns the
  // plain arguments; on an error prints it (help to the output stream, other errors to
  // the error stream) and returns it.
  std::expected<std::vector<std::string>, Error> Parse(std::span<const std::string> args);

  std::string Help() const;

 private:
  const Option* find(std::string_view name) const;
  std::expected<void, Error> assign(const Option& option, const std::string& value,
                                    bool& listStarted);
  std::expected<std::vector<std::string>, Error> scan(std::span<const std::string> args);

  std::string programName_;
  std::string shortDescription_;
  std::string longDescription_;
  std::vector<Group> groups_;
  EnvLookup env_;
  std::ostream* out_;
  std::ostream* err_;
  int width_ = 0;
};

}  // namespace tidewell::platform::flags
