// `velmora-agent doctor`: runs the checks and prints them for a person or as JSON.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdio>

#include "doctor/run_doctor.hpp"
#include "commands/cli.hpp"

namespace velmora::agent {

// The doctor's options from the command line, with the system's service manager behind them.
doctor::DoctorOptions doctor_options(const DoctorArgs& args);

// Prints the report on `out`; gives 0 when no check failed, else 1.
asio::awaitable<int> doctor_command(const DoctorArgs& args, std::FILE* out);

}  // namespace velmora::agent
