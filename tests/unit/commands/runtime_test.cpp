/*
 * Checks how the runtime picks its number of worker threads and what `run_main_task` gives back
 * when the main coroutine returns, fails, throws or leaves other tasks behind. The tests that
 * start the runtime go through `run_bounded`, which puts a time limit on it.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

#include "runtime/runtime.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;

// Runs the runtime on another thread so that a hang fails the test instead of stalling it.
Result<int> run_bounded(const MainTask& task) {
  // The task is captured by reference, which holds because this function does not return before
  // the thread is done.
  auto done = std::async(std::launch::async, [&task] { return run_main_task(task); });
  if (done.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the runtime did not end";
    // Returning would still hang, as the destructor of a future from `std::async` waits for its
    // thread, so the whole process is ended.
    std::abort();
  }
  return done.get();
}

TEST(RuntimeTest, WorkerCountComesFromTheVariableWhenItIsAUsableNumber) {
  struct Case {
    const char* setting;
    unsigned processors;
    unsigned threads;
    bool warned;
  };
  // An unset variable quietly gives the processor count, but an empty one counts as a bad setting
  // and warns. Numbers outside 1 to 1024, signs, spaces and trailing letters also fall back to the
  // processor count.
  const Case cases[] = {
      {nullptr, 8, 8, false}, {nullptr, 0, 1, false},  // processors unknown: still one thread
      {"1", 8, 1, false},     {"16", 2, 16, false},     {"1024", 2, 1024, false},
      {"0", 8, 8, true},      {"1025", 8, 8, true},     {"-2", 8, 8, true},   {"abc", 8, 8, true},
      {"3x", 8, 8, true},     {" 3", 8, 8, true},       {"", 8, 8, true},     {"99999999999", 4, 4, true},
  };
  for (const auto& c : cases) {
    const WorkerCount count = worker_count(c.setting, c.processors);
    const std::string name = c.setting ? c.setting : "(unset)";
    EXPECT_EQ(count.threads, c.threads) << name;
    EXPECT_EQ(count.warning.has_value(), c.warned) << name;
  }
  EXPECT_EQ(worker_count("abc", 8).warning,
            "ignoring VELMORA_WORKER_THREADS=`abc`: expected a whole number from 1 to 1024; using 8");
}

TEST(RuntimeTest, GivesTheMainTaskResult) {
  auto status = run_bounded([]() -> asio::awaitable<Result<int>> { co_return 7; });
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 7);

  auto error = run_bounded([]() -> asio::awaitable<Result<int>> { co_return fail("mode failed"); });
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message(), "mode failed");
}

TEST(RuntimeTest, AThrowingMainTaskBecomesAnError) {
  auto result = run_bounded([]() -> asio::awaitable<Result<int>> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine, so the exception arises inside the task
    // and not in the call that creates it.
    co_return 0;
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(format_error_chain(result.error()), "the main task failed: boom");
}

TEST(RuntimeTest, EndsWithoutWaitingForOtherTasksAndSurvivesTheirFailures) {
  auto result = run_bounded([]() -> asio::awaitable<Result<int>> {
    auto executor = co_await asio::this_coro::executor;
    // A task that would run for an hour: ending the main task must not wait for it.
    asio::co_spawn(
        executor,
        []() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
          co_await timer.async_wait(asio::use_awaitable);
        },
        asio::detached);
    // A task whose failure escapes it: the runtime carries on.
    asio::co_spawn(
        executor, []() -> asio::awaitable<void> { throw std::runtime_error("background"); co_return; },
        asio::detached);
    // Gives the two tasks time to start, and the second to throw, before the main task ends.
    asio::steady_timer pause(executor, 50ms);
    co_await pause.async_wait(asio::use_awaitable);
    co_return 0;
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 0);
}

}  // namespace
}  // namespace velmora::agent
