// Running a system program to its end (systemctl, schtasks) and finding our own executable.
// Programs get an argument vector; no shell ever sees a text.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/error.hpp"

namespace velmora::platform {

struct ProgramOutcome {
  int exit_status = -1;  // -1 when the program was ended by a signal or for taking too long
  bool timed_out = false;
  std::string output;    // standard output and standard error, interleaved as written
};

// Runs `args[0]` (looked up in PATH unless it holds a directory) with `args`, standard input
// empty, and waits for it at most `timeout`; past that the program is killed. Fails only when it
// cannot be started.
Result<ProgramOutcome> run_program(const std::vector<std::string>& args, std::chrono::milliseconds timeout);

// One argument as Windows programs read their command line back (the C runtime's rules): in
// double quotes, a quote escaped and the backslashes before it doubled. Built on every system, so
// the rules are tested here.
std::string windows_argument(std::string_view text);

// The absolute path of the running executable.
Result<std::filesystem::path> executable_path();

}  // namespace velmora::platform
