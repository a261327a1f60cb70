// The asynchronous runtime: one io_context served by one thread per processor, and the main
// thread blocked on the main task.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <functional>

#include "velmora/base/error.hpp"

namespace velmora::agent {

// The task `main` runs: the process exit status, or the error it reports.
using MainTask = std::function<asio::awaitable<Result<int>>()>;

// Runs `task` on a fresh runtime and blocks until it ends. Then the runtime is stopped and
// dropped, which cancels every task still running, and the task's result is returned.
Result<int> run_main_task(const MainTask& task);

}  // namespace velmora::agent
