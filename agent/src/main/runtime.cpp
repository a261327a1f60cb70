#include "main/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>

#include "lib/thread_contexts.hpp"

namespace velmora::agent {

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
  std::future<Result<int>> result = asio::co_spawn(contexts.first(), task(), asio::use_future);
  contexts.start();

  Result<int> outcome;
  try {
    outcome = result.get();
  } catch (const std::exception& e) {
    outcome = fail(Error(e.what()).context("the main task failed"));
  }
  contexts.stop();
  return outcome;
}

}  // namespace velmora::agent
