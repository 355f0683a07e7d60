// The configuration loading rules: defaults, the YAML files of the working directory and
// the environment, applied in that order. Testable without touching the process.
#pragma once

#include <expected>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <string>

#include "config/config.hpp"
#include "platform/error/error.hpp"

namespace tidewell::config {

struct LoaderInputs {
  std::map<std::string, std::string> environment;
  std::string programName;                 // the first command-line word
  std::filesystem::path workingDirectory;  // "./config/..." is resolved against it
  std::ostream* out = nullptr;             // loader messages; null: standard output
};

// Returns the loaded record, or the first error.
std::expected<ConfigRecord, Error> Load(const LoaderInputs& inputs);

}  // namespace tidewell::config
