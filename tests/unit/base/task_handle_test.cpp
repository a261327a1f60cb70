#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "velmora/base/task_handle.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// An io_context served by a few threads, so that a task, its canceller and its waiter really run
// on different threads (the shape of the agent's runtime).
class TaskPool : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T await(asio::awaitable<T> awaitable) {
    auto future = asio::co_spawn(io_, std::move(awaitable), asio::use_future);
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << "the wait did not end in time";
    return future.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// Waits on timers until cancelled: every wait installs and clears a cancellation handler on the
// task's slot, which is what a cancellation emitted on another thread used to race with.
asio::awaitable<int> tick_until_cancelled(std::shared_ptr<std::atomic<int>> ticks) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(50us);
    co_await timer.async_wait(asio::use_awaitable);
    ticks->fetch_add(1);
  }
}

TEST_F(TaskPool, WaitGivesTheValueOrTheErrorOfTheException) {
  auto value = TaskHandle<int>::start(io_.get_executor(), []() -> asio::awaitable<int> { co_return 7; }());
  auto thrown = TaskHandle<void>::start(io_.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("broken step");
    co_return;
  }());
  auto result = TaskHandle<Result<int>>::start(
      io_.get_executor(), []() -> asio::awaitable<Result<int>> { co_return fail(std::string("refused")); }());

  auto got = await(value.wait());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
  auto failed = await(thrown.wait());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(format_error_chain(failed.error()), "task ended by an exception: broken step");
  EXPECT_FALSE(thrown.ended_by_cancel());
  // A task that gives a Result is waited for as that Result.
  auto refused = await(result.wait());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "refused");
  // Waiting again after the end gives the same outcome at once.
  EXPECT_EQ(*await(value.wait()), 7);
  EXPECT_FALSE(value.running());
}

TEST_F(TaskPool, CancelFromOtherThreadsEndsEveryTaskWithoutARace) {
  // Many tasks, each cancelled from a thread that is not the pool's while it keeps arming timers;
  // run under ThreadSanitizer this is the reconnect race in miniature.
  constexpr int TASKS = 64;
  std::vector<TaskHandle<int>> tasks;
  std::vector<std::shared_ptr<std::atomic<int>>> ticks;
  for (int i = 0; i < TASKS; ++i) {
    ticks.push_back(std::make_shared<std::atomic<int>>(0));
    tasks.push_back(TaskHandle<int>::start(io_.get_executor(), tick_until_cancelled(ticks.back())));
  }
  for (const auto& count : ticks) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (count->load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  }
  std::thread canceller([&] {
    for (const auto& task : tasks) {
      task.cancel();
      task.cancel();  // a repeated request is harmless
    }
  });
  canceller.join();
  for (const auto& task : tasks) {
    auto outcome = await(task.wait());
    EXPECT_FALSE(outcome.has_value());
    EXPECT_TRUE(task.ended_by_cancel());
    EXPECT_FALSE(task.running());
  }
  tasks.front().cancel();  // after the end: nothing to do
}

TEST_F(TaskPool, ManyWaitersWakeAndACancelledWaitLeavesTheTaskRunning) {
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto task = TaskHandle<int>::start(io_.get_executor(), tick_until_cancelled(ticks));

  // A wait raced against a timer, as the agent bounds its waits: the timer wins, the wait is
  // cancelled, and the task goes on.
  auto abandoned = [](TaskHandle<int> handle) -> asio::awaitable<std::size_t> {
    asio::steady_timer soon(co_await asio::this_coro::executor, 20ms);
    auto waiting = handle.wait();
    auto timing = soon.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(waiting) || std::move(timing));
    co_return first.index();
  };
  auto abandoned_wait = asio::co_spawn(asio::make_strand(io_), abandoned(task), asio::use_future);
  ASSERT_EQ(abandoned_wait.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(abandoned_wait.get(), 1u);
  EXPECT_TRUE(task.running());

  std::vector<std::future<TaskHandle<int>::Outcome>> waiters;
  for (int i = 0; i < 8; ++i) waiters.push_back(asio::co_spawn(io_, task.wait(), asio::use_future));
  task.cancel();
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiter.get().has_value());
  }
}

// Handles kept past their runtime, as a caller that outlives the runtime it started tasks on keeps
// them: asking, cancelling, waiting on another runtime and letting the handle go must not touch
// the destroyed runtime (its strands' state included), whether the task had ended or not.
TEST(TaskHandleLifetime, AHandleOutlivesTheRuntimeOfItsTask) {
  std::optional<TaskHandle<int>> ended;
  std::optional<TaskHandle<int>> unfinished;
  {
    asio::io_context io;
    ended = TaskHandle<int>::start(io.get_executor(), []() -> asio::awaitable<int> { co_return 7; }());
    unfinished = TaskHandle<int>::start(io.get_executor(), tick_until_cancelled(std::make_shared<std::atomic<int>>(0)));
    io.run_for(50ms);
    EXPECT_FALSE(ended->running());
    EXPECT_TRUE(unfinished->running());
  }
  EXPECT_FALSE(unfinished->running());
  ended->cancel();
  unfinished->cancel();

  asio::io_context other;
  auto value = asio::co_spawn(other, ended->wait(), asio::use_future);
  auto abandoned = asio::co_spawn(other, unfinished->wait(), asio::use_future);
  other.run_for(5s);
  ASSERT_EQ(value.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(abandoned.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(value.get(), 7);
  auto outcome = abandoned.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().message().find("destroyed with its runtime"), std::string::npos) << outcome.error().message();
  ended.reset();
  unfinished.reset();
}

}  // namespace
}  // namespace velmora
