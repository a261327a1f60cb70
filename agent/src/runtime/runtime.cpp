#include "runtime/runtime.hpp"

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>

#include "runtime/thread_contexts.hpp"

namespace velmora::agent {
namespace {
constexpr std::string_view MAIN_TASK_FAILED = "the main task failed";
}  // namespace

WorkerCount worker_count(const char* setting, unsigned processors) {
  WorkerCount count{std::max(1u, processors), std::nullopt};
  if (setting == nullptr) return count;
  const std::string_view text = setting;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc{} && end == text.data() + text.size() && value >= 1 && value <= MAX_WORKER_THREADS) {
    count.threads = value;
  } else {
    count.warning = "ignoring " + std::string(WORKER_THREADS_VARIABLE) + "=`" + std::string(text) +
                    "`: expected a whole number from 1 to " + std::to_string(MAX_WORKER_THREADS) + "; using " +
                    std::to_string(count.threads);
  }
  return count;
}

Result<int> run_main_task(const MainTask& task) {
  const WorkerCount count = worker_count(std::getenv(WORKER_THREADS_VARIABLE), std::thread::hardware_concurrency());
  // Logging is not set up yet: the one complaint goes straight to standard error.
  if (count.warning) std::fprintf(stderr, "warning: %s\n", count.warning->c_str());
  ThreadContexts contexts(count.threads);
  // Spawned before the threads start, so that run() finds work and does not return at once. A
  // failure becomes a value on the thread that ran the task: the exception object itself never
  // crosses to this thread, where its last reference could otherwise be dropped while the worker
  // still reads it.
  std::promise<Result<int>> promise;
  std::future<Result<int>> result = promise.get_future();
  asio::co_spawn(contexts.first(), task(), [&promise](std::exception_ptr thrown, Result<int> value) {
    if (!thrown) {
      promise.set_value(std::move(value));
      return;
    }
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    thrown = nullptr;
    promise.set_value(fail(Error(std::move(what)).context(std::string(MAIN_TASK_FAILED))));
  });
  contexts.start();

  Result<int> outcome = result.get();
  contexts.stop();
  return outcome;
}

}  // namespace velmora::agent
