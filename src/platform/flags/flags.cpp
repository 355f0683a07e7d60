#include "platform/flags/flags.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>

#include "platform/flags/values.hpp"

namespace tidewell::platform::flags {
namespace {

constexpr std::string_view kHelpName = "help";
constexpr std::string_view kHelpText = "Show this help message";

std::string_view typeName(ValueKind kind) {
  switch (kind) {
    case ValueKind::Text:
    case ValueKind::TextList:
      return "string";
    case ValueKind::Integer:
      return "int64";
    case ValueKind::Duration:
      return "duration";
    case ValueKind::ByteSize:
      return "byte size";
  }
  return "value";
}

// These kinds accept a value such as -5, which looksLikeOption must not mistake for an option.
bool isNumeric(ValueKind kind) {
  return kind == ValueKind::Integer || kind == ValueKind::Duration || kind == ValueKind::ByteSize;
}

// Converts text into the option's field; list options get the text appended.
tidewell::Status store(const Option& option, const std::string& text) {
  switch (option.kind) {
    case ValueKind::Text:
      *std::get<std::string*>(option.target) = text;
      return {};
    case ValueKind::TextList:
      std::get<std::vector<std::string>*>(option.target)->push_back(text);
      return {};
    case ValueKind::Integer:
    case ValueKind::ByteSize: {
      auto v = option.kind == ValueKind::Integer ? ParseInt64(text) : ParseByteSize(text);
      if (!v) return std::unexpected(v.error());
      *std::get<std::int64_t*>(option.target) = *v;
      return {};
    }
    case ValueKind::Duration: {
      auto v = ParseDuration(text);
      if (!v) return std::unexpected(v.error());
      *std::get<std::chrono::nanoseconds*>(option.target) = *v;
      return {};
    }
  }
  return tidewell::Fail("unsupported option kind");
}

// Value-initializes the field whatever its type: empty text, empty list, zero number or zero
// duration.
void clear(const Option& option) {
  std::visit(
      [](auto* field) {
        using Field = std::remove_pointer_t<decltype(field)>;
        *field = Field{};
      },
      option.target);
}

// Whether a word given where a value is expected reads as an option instead.
bool looksLikeOption(const std::string& word, ValueKind kind) {
  // A lone "-" or an empty word is an ordinary value.
  if (word.size() < 2 || word[0] != '-') return false;
  // For an Integer option "-5" is a value, while for a Text option the same word counts as an
  // option.
  if (word[1] != '-') return !(isNumeric(kind) && word[1] >= '0' && word[1] <= '9');
  // "--x" reads as an option, but "--" and "---x" do not; the caller tests for "--" separately.
  return word.size() > 2 && word[2] != '-';
}

// Falls back to 80 columns when stdout is no terminal, the query fails or the reported width is 0.
int terminalWidth() {
  winsize size{};
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col;
  return 80;
}

// Splits text into lines of at most width characters at blanks (a longer word keeps its line).
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream words{std::string(text)};
  std::string word;
  while (words >> word) {
    // The extra 1 is the joining blank: at width 10, "alpha beta" (5+1+4) fits, while "alpha
    // gamma" (11) breaks before "gamma".
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(std::move(line));
      // A moved-from string has unspecified content, so it is emptied before reuse.
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

Error makeError(ErrorKind kind, std::string message) { return Error{kind, std::move(message)}; }

}  // namespace

Group::Group(std::string shortDescription, std::string longDescription)
    : shortDescription_(std::move(shortDescription)),
      longDescription_(std::move(longDescription)) {}

// The pointer type selects the option's kind, and returning the group lets calls be chained.
// Options keep the order they were added in, which is also their order on the help screen.
Group& Group::Add(OptionSpec spec, std::string* target) {
  options_.push_back({std::move(spec), ValueKind::Text, target});
  return *this;
}
Group& Group::Add(OptionSpec spec, std::vector<std::string>* target) {
  options_.push_back({std::move(spec), ValueKind::TextList, target});
  return *this;
}
Group& Group::Add(OptionSpec spec, std::int64_t* target) {
  options_.push_back({std::move(spec), ValueKind::Integer, target});
  return *this;
}
Group& Group::Add(OptionSpec spec, std::chrono::nanoseconds* target) {
  options_.push_back({std::move(spec), ValueKind::Duration, target});
  return *this;
}
// Has its own name because an int64_t pointer already means a plain integer in the Add overloads.
Group& Group::AddByteSize(OptionSpec spec, std::int64_t* target) {
  options_.push_back({std::move(spec), ValueKind::ByteSize, target});
  return *this;
}

// Keeps what follows the last slash: "/usr/bin/tool" gives "tool", and a path without a slash is
// kept whole.
Parser::Parser(std::string_view programPath)
    : programName_(programPath.substr(programPath.find_last_of('/') == std::string_view::npos
                                          ? 0
                                          : programPath.find_last_of('/') + 1)),
      env_([](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        // Only an unset variable counts as absent; one set to empty text still takes precedence
        // over the default.
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      }),
      out_(&std::cout),
      err_(&std::cerr) {}

void Parser::SetOutput(std::ostream& out, std::ostream& err) {
  out_ = &out;
  err_ = &err;
}

std::expected<void, Error> Parser::AddGroup(Group group) {
  std::set<std::string> seen;
  for (const auto& option : group.Options()) {
    const std::string& name = option.spec.name;
    if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos)
      return std::unexpected(
          makeError(ErrorKind::InvalidGroup, "invalid option name `" + name + "'"));
    if (name == kHelpName || find(name) != nullptr || !seen.insert(name).second)
      return std::unexpected(
          makeError(ErrorKind::InvalidGroup,
                    "option `--" + name + "' uses the same long name as another option"));
    if (!option.spec.defaultValue.empty()) {
      // Check the default on a scratch copy so that the bound field stays untouched.
      Option probe = option;
      std::string text;
      std::vector<std::string> list;
      std::int64_t number = 0;
      std::chrono::nanoseconds duration{0};
      switch (option.kind) {
        case ValueKind::Text:
          probe.target = &text;
          break;
        case ValueKind::TextList:
          probe.target = &list;
          break;
        case ValueKind::Integer:
        case ValueKind::ByteSize:
          probe.target = &number;
          break;
        case ValueKind::Duration:
          probe.target = &duration;
          break;
      }
      if (auto stored = store(probe, option.spec.defaultValue); !stored)
        return std::unexpected(
            makeError(ErrorKind::InvalidGroup,
                      "invalid default for flag `--" + name + "': " + stored.error().message));
    }
  }
  groups_.push_back(std::move(group));
  return {};
}

// Names are unique across groups because AddGroup refuses duplicates, so the first match is the
// sole one.
const Option* Parser::find(std::string_view name) const {
  for (const auto& group : groups_)
    for (const auto& option : group.Options())
      if (option.spec.name == name) return &option;
  return nullptr;
}

std::expected<void, Error> Parser::assign(const Option& option, const std::string& value,
                                          bool& listStarted) {
  if (option.kind == ValueKind::TextList && !listStarted) {
    clear(option);
    listStarted = true;
  }
  if (auto stored = store(option, value); !stored)
    return std::unexpected(makeError(ErrorKind::InvalidArgument,
                                     "invalid argument for flag `--" + option.spec.name +
                                         "' (expected " + std::string(typeName(option.kind)) +
                                         "): " + stored.error().message));
  return {};
}

std::expected<std::vector<std::string>, Error> Parser::scan(std::span<const std::string> args) {
  std::vector<std::string> rest;
  std::set<const Option*> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      rest.push_back(arg);
      continue;
    }
    bool isLong = arg[1] == '-';
    std::string_view body = std::string_view(arg).substr(isLong ? 2 : 1);
    std::size_t eq = body.find('=');
    std::string name(body.substr(0, eq));
    std::optional<std::string> inlineValue;
    if (eq != std::string_view::npos) inlineValue = std::string(body.substr(eq + 1));

    if (!isLong) {
      // The only short option is -h; in a cluster such as -hx the first letter decides.
      if (name.empty() || name[0] != 'h')
        return std::unexpected(
            makeError(ErrorKind::UnknownFlag, "unknown flag `" + name.substr(0, 1) + "'"));
      if (inlineValue && name.size() == 1)
        return std::unexpected(
            makeError(ErrorKind::BoolFlagArgument, "bool flag `-h' cannot have an argument"));
      return std::unexpected(makeError(ErrorKind::Help, Help()));
    }
    if (name == kHelpName) {
      if (inlineValue)
        return std::unexpected(
            makeError(ErrorKind::BoolFlagArgument, "bool flag `--help' cannot have an argument"));
      return std::unexpected(makeError(ErrorKind::Help, Help()));
    }
    const Option* option = find(name);
    if (option == nullptr)
      return std::unexpected(makeError(ErrorKind::UnknownFlag, "unknown flag `" + name + "'"));

    std::string value;
    if (inlineValue) {
      value = *inlineValue;
    } else {
      std::string flag = "--" + name;
      if (i + 1 >= args.size())
        return std::unexpected(
            makeError(ErrorKind::ExpectedArgument, "expected argument for flag `" + flag + "'"));
      const std::string& next = args[i + 1];
      if (next == "--")
        return std::unexpected(
            makeError(ErrorKind::ExpectedArgument,
                      "expected argument for flag `" + flag + "', but got double dash `--'"));
      if (looksLikeOption(next, option->kind))
        return std::unexpected(
            makeError(ErrorKind::ExpectedArgument,
                      "expected argument for flag `" + flag + "', but got option `" + next + "'"));
      value = next;
      ++i;
    }
    bool listStarted = given.contains(option);
    if (auto assigned = assign(*option, value, listStarted); !assigned)
      return std::unexpected(std::move(assigned.error()));
    given.insert(option);
  }

  // Options not on the command line: the environment (conversion failures leave the zero
  // value), then the default.
  for (const auto& group : groups_) {
    for (const auto& option : group.Options()) {
      if (given.contains(&option)) continue;
      std::optional<std::string> fromEnv;
      if (!option.spec.envVar.empty() && env_) fromEnv = env_(option.spec.envVar);
      if (fromEnv) {
        clear(option);
        if (!store(option, *fromEnv)) clear(option);
      } else if (!option.spec.defaultValue.empty()) {
        clear(option);
        (void)store(option, option.spec.defaultValue);  // checked when the group was added
      }
    }
  }
  return rest;
}

// scan prints nothing itself, so a failure is reported once, here. Help also comes back as an
// error, which tells the caller to stop.
std::expected<std::vector<std::string>, Error> Parser::Parse(std::span<const std::string> args) {
  auto result = scan(args);
  if (!result) {
    if (result.error().kind == ErrorKind::Help) {
      *out_ << result.error().message << '\n';
      out_->flush();
    } else {
      *err_ << result.error().message << '\n';
      err_->flush();
    }
  }
  return result;
}

// Works in two passes: all rows are gathered first, because the text column depends on the longest
// left part in any section.
std::string Parser::Help() const {
  struct Row {
    std::string left;
    std::string text;
  };
  struct Section {
    std::string title;
    std::vector<Row> rows;
  };
  std::vector<Section> sections;
  for (const auto& group : groups_) {
    Section section{group.ShortDescription(), {}};
    for (const auto& option : group.Options()) {
      std::string text = option.spec.description;
      if (!option.spec.defaultValue.empty()) text += " (default: " + option.spec.defaultValue + ")";
      if (!option.spec.envVar.empty()) text += " [$" + option.spec.envVar + "]";
      section.rows.push_back({"      --" + option.spec.name + "=", std::move(text)});
    }
    sections.push_back(std::move(section));
  }
  sections.push_back({"Help Options", {{"  -h, --help", std::string(kHelpText)}}});

  std::size_t column = 0;
  for (const auto& section : sections)
    for (const auto& row : section.rows) column = std::max(column, row.left.size());
  // Leaves two blanks after the longest left part: if that is "      --name=" (13 characters),
  // texts start at column 15.
  column += 2;
  const std::size_t width = static_cast<std::size_t>(width_ > 0 ? width_ : terminalWidth());
  // Text gets at least 20 columns, even past the width: with column 30, width 80 leaves 50, but
  // width 45 gives 20 rather than 15. Comparing first also avoids unsigned wraparound.
  const std::size_t textWidth = width > column + 20 ? width - column : 20;

  std::string out = "Usage:\n  " + programName_ + " [OPTIONS]\n";
  if (!longDescription_.empty()) {
    out += "\n";
    for (const auto& line : wrap(longDescription_, width)) out += line + "\n";
  }
  for (const auto& section : sections) {
    out += "\n" + section.title + ":\n";
    for (const auto& row : section.rows) {
      std::vector<std::string> lines = wrap(row.text, textWidth);
      out += row.left;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        // The first line is padded from the end of the left part, later ones from the margin. The
        // subtraction cannot wrap, as column exceeds every left part.
        out += std::string(i == 0 ? column - row.left.size() : column, ' ') + lines[i] + "\n";
      }
      // A row without text produced no lines above, so its line still has to be ended.
      if (lines.empty()) out += "\n";
    }
  }
  out.pop_back();  // the caller ends the text with its own newline
  return out;
}

}  // namespace tidewell::platform::flags
