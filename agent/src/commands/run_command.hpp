// `velmora-agent run`: the Edge session with plain log output until Ctrl+C (or SIGTERM).
#pragma once

#include <asio/awaitable.hpp>

#include "config/run_args.hpp"
#include "velmora/base/error.hpp"

namespace velmora::agent {

// Loads the saved configuration (load errors count as none), resolves the settings and runs the
// session until the console interrupt; gives success then, or the settings error.
asio::awaitable<Result<void>> run_command(const RunArgs& args);

}  // namespace velmora::agent
