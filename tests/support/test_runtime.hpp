// A runtime of its own for a test: `threads` threads serve one io_context while the test thread
// waits on it with deadlines. One thread when the test drives single-threaded fakes (in-memory
// streams and links) beside fixtures such as local servers that need the context running.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::test {

class TestRuntime {
 public:
  explicit TestRuntime(int threads) : io_(threads), work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestRuntime() { stop(); }
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the runtime and waits for its result, at most `timeout`; past that the test
  // fails, the runtime stops (so the task no longer touches what the test is about to unwind) and
  // an exception ends the test.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish within " << timeout.count() << " ms";
      halt();
      throw std::runtime_error("test task timed out");
    }
    return future.get();
  }

  // Polls `condition` (on the test thread) until it holds or `timeout` passes.
  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Lets the runtime run out of work (at most `grace`), then stops it and joins its threads.
  // Whether it ran out of work in time: false when something was still running or parked.
  bool stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    work_.reset();
    const bool drained = wait_until([this] { return io_.stopped(); }, grace);
    halt();
    return drained;
  }

 private:
  // Stops the runtime now and joins its threads.
  void halt() {
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::test
