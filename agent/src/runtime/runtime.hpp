// The asynchronous runtime: one thread per processor (or as many as VELMORA_WORKER_THREADS says),
// each serving an event loop of its own (runtime/thread_contexts.hpp), and the main thread blocked on
// the main task, which runs on the first loop.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <functional>
#include <optional>
#include <string>

#include "velmora/base/error.hpp"

namespace velmora::agent {

// The task `main` runs: the process exit status, or the error it reports.
using MainTask = std::function<asio::awaitable<Result<int>>()>;

// The environment variable that sets the number of runtime threads.
inline constexpr const char* WORKER_THREADS_VARIABLE = "VELMORA_WORKER_THREADS";
inline constexpr unsigned MAX_WORKER_THREADS = 1024;

struct WorkerCount {
  unsigned threads = 1;
  std::optional<std::string> warning;  // why the variable's value was not used
};

// The number of runtime threads: the variable's value when it is a whole number from 1 to
// MAX_WORKER_THREADS, otherwise one per processor (at least one).
WorkerCount worker_count(const char* setting, unsigned processors);

// Runs `task` on a fresh runtime and blocks until it ends. Then the runtime is stopped and
// dropped, which cancels every task still running, and the task's result is returned.
Result<int> run_main_task(const MainTask& task);

}  // namespace velmora::agent
