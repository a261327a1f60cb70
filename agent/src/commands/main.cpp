// Entry point: parse the command line, run the chosen mode on the runtime, report an error.
#include <cstdio>
#include <utility>

#include "commands/command_line.hpp"
#include "commands/dispatch.hpp"
#include "runtime/runtime.hpp"
#include "platform/process_limits.hpp"
#include "platform/program_start.hpp"
#include "velmora/base/error.hpp"
#include "velmora/base/log.hpp"

namespace {

// The status of a run that ended with an error report.
constexpr int ERROR_STATUS = 1;

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  platform::prepare_process();
  // Parsed before the runtime's threads exist: help, version and rejections end the process here.
  agent::Cli cli = agent::parse_command_line(argc, argv);
  // Every UDP flow and TCP player holds a descriptor; the usual soft limit of 1024 would be the
  // first thing a busy tunnel runs into.
  platform::raise_descriptor_limit();
  const Result<int> outcome = agent::run_main_task([&cli] { return agent::run_chosen_mode(std::move(cli)); });
  // The last log lines come before the report and the exit, unless nobody takes them.
  log::flush(log::FLUSH_LIMIT);
  if (!outcome) {
    const std::string report = format_error_report(outcome.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return ERROR_STATUS;
  }
  std::fflush(stdout);
  return *outcome;
}
