// `velmora-agent probe`: one probe of a local game server on 127.0.0.1, printed as an OK or FAILED line.
#pragma once

#include <asio/awaitable.hpp>

#include "commands/cli.hpp"

namespace velmora::agent {

// Runs the probe and prints "OK: {detail}" on standard output or "FAILED: {detail}" on standard
// error. Gives the process exit status: 0 for OK, 1 for FAILED.
asio::awaitable<int> probe_command(const ProbeArgs& args);

}  // namespace velmora::agent
