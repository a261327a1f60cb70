#include "main/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {

unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

// A failure thrown out of a detached task must not end a process that may be relaying players
// for months: it is logged and the thread goes back to work.
void serve(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      log::error(log::targets::agent, "background task failed", {{"error", e.what()}});
    } catch (...) {
      log::error(log::targets::agent, "background task failed");
    }
  }
}

}  // namespace

Result<int> run_main_task(const MainTask& task) {
  const unsigned workers = worker_count();
  asio::io_context context(static_cast<int>(workers));
  // Spawned before the threads start, so that run() finds work and does not return at once.
  std::future<Result<int>> result = asio::co_spawn(context, task(), asio::use_future);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&context] { serve(context); });

  Result<int> outcome;
  try {
    outcome = result.get();
  } catch (const std::exception& e) {
    outcome = fail(Error(e.what()).context("the main task failed"));
  }
  context.stop();
  for (auto& thread : threads) thread.join();
  return outcome;
}

}  // namespace velmora::agent
