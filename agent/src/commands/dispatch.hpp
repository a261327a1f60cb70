// Choosing and running the mode the command line asked for.
#pragma once

#include <asio/awaitable.hpp>

#include "commands/cli.hpp"
#include "velmora/base/error.hpp"

namespace velmora::agent {

// Runs the chosen mode: the console modes after installing console logging; with no subcommand,
// the interface on an interactive console and otherwise the short help (status 2). Gives the
// process exit status, or the error `main` reports.
asio::awaitable<Result<int>> run_chosen_mode(Cli cli);

}  // namespace velmora::agent
