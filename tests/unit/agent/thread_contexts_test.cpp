#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "relays/relay_executor.hpp"
#include "runtime/thread_contexts.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;

std::thread::id thread_of(const asio::any_io_executor& executor) {
  auto id = asio::post(executor, asio::use_future([] { return std::this_thread::get_id(); }));
  EXPECT_EQ(id.wait_for(10s), std::future_status::ready);
  return id.get();
}

TEST(ThreadContextsTest, WorkStartedOnALoopStaysOnItsThreadUnlessMovedOnPurpose) {
  ThreadContexts contexts(3);
  contexts.start();
  const asio::any_io_executor first = contexts.first().get_executor();
  const auto home = thread_of(first);
  // A strand made from the loop, as relays and sessions make them, runs on the same thread.
  EXPECT_EQ(thread_of(asio::make_strand(first)), home);
  EXPECT_EQ(thread_of(asio::make_strand(first)), home);
  // Moved on purpose: another thread each time, never the caller's, also from a strand.
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(thread_of(other_thread_executor(asio::make_strand(first))), home) << i;
  }
}

TEST(ThreadContextsTest, WithOneThreadOrOutsideTheRuntimeOtherThreadIsTheSameLoop) {
  ThreadContexts single(1);
  single.start();
  const asio::any_io_executor only = single.first().get_executor();
  EXPECT_EQ(thread_of(other_thread_executor(only)), thread_of(only));

  asio::io_context plain;
  const asio::any_io_executor strand = asio::make_strand(plain.get_executor());
  const auto other = other_thread_executor(strand);
  EXPECT_EQ(&asio::query(other, asio::execution::context), static_cast<asio::execution_context*>(&plain));
}

// A relay goes without a strand only where one thread serves its executor: on an io_context that
// several threads run, its two copy directions would otherwise run at the same moment.
TEST(ThreadContextsTest, ARelayGetsAStrandUnlessOneThreadServesItsExecutor) {
  ThreadContexts runtime(2);
  const asio::any_io_executor loop = runtime.first().get_executor();
  asio::io_context shared(4);
  const asio::any_io_executor pool = shared.get_executor();
  for (const auto& from : {loop, asio::any_io_executor(asio::make_strand(loop))}) {
    EXPECT_TRUE(served_by_one_thread(from));
    const auto relay = new_relay_executor(from);
    EXPECT_EQ(relay, loop) << "the relay runs on the loop itself";
  }
  for (const auto& from : {pool, asio::any_io_executor(asio::make_strand(pool))}) {
    EXPECT_FALSE(served_by_one_thread(from));
    const auto relay = new_relay_executor(from);
    EXPECT_NE(relay.target<asio::strand<asio::any_io_executor>>(), nullptr) << "the relay gets a strand";
    EXPECT_EQ(&asio::query(relay, asio::execution::context), static_cast<asio::execution_context*>(&shared));
  }
}

// Tasks parked on one loop that hold timers and strands of another are destroyed at shutdown
// before either loop goes (a sanitizer build reports the use after free otherwise).
TEST(ThreadContextsTest, StopDestroysTasksThatHoldAnotherLoopsObjects) {
  auto contexts = std::make_unique<ThreadContexts>(2);
  contexts->start();
  const asio::any_io_executor first = contexts->first().get_executor();
  const auto second = other_thread_executor(first);
  for (const auto& [home, foreign] : {std::pair{first, second}, std::pair{second, first}}) {
    auto started = std::make_shared<std::promise<void>>();
    auto ready = started->get_future();
    asio::co_spawn(
        home,
        [foreign = foreign, started]() -> asio::awaitable<void> {
          asio::steady_timer held(asio::make_strand(foreign), 1h);
          asio::steady_timer parked(co_await asio::this_coro::executor, 1h);
          started->set_value();
          co_await parked.async_wait(asio::use_awaitable);
        },
        asio::detached);
    ASSERT_EQ(ready.wait_for(10s), std::future_status::ready);
  }
  contexts.reset();
}

}  // namespace
}  // namespace velmora::agent
