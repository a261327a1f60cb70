// Reading the command line into a `Cli`: the subcommands `login`, `run` and `probe`, their options
// and environment variables, help and version.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "commands/cli.hpp"
#include "velmora/base/error.hpp"

namespace velmora::agent {

// Looks up an environment variable; absent when it is not set. Values are raw bytes.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvironmentLookup process_environment();

// How the process ends instead of running a mode: help or version (status 0, text on `out`) or a
// rejected command line (status 2, "error: ..." on `err`).
struct CommandLineExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Parses the arguments after the program name, with `environment` behind the options that have a
// variable. Writes nothing.
std::variant<Cli, CommandLineExit> parse_arguments(std::span<const std::string> args,
                                                   const EnvironmentLookup& environment);

// Parses the process's arguments; on help, version or a rejected command line, writes the output
// and ends the process with its status.
Cli parse_command_line(int argc, char** argv);

// The short top-level help, as `-h` shows it, naming each variable's value from `environment`.
std::string top_level_help(const EnvironmentLookup& environment);

// Writes the short top-level help to standard output.
Result<void> print_help();

}  // namespace velmora::agent
