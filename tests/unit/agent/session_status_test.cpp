#include "java_tunnel.hpp"
#include "session/session_status.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
using protocol::AgentTunnelAssignment;

using test::java_tunnel;

TEST(SessionStatusChannel, WritesReplaceOrModifyTheValue) {
  auto [tx, rx] = make_session_status_channel(initial_session_status());
  EXPECT_EQ(rx.snapshot(), (SessionStatus{connection_state::Connecting{}, {}}));

  auto old = tx.replace(SessionStatus{connection_state::Connected{"node-a"}, {java_tunnel(3), java_tunnel(5)}});
  EXPECT_EQ(old, initial_session_status());

  // A refusal keeps the tunnels of the last connection on show.
  tx.modify([](SessionStatus& s) { s.state = connection_state::AccessRejected{}; });
  auto now = rx.snapshot();
  EXPECT_EQ(now.state, ConnectionState(connection_state::AccessRejected{}));
  EXPECT_EQ(now.tunnels, (std::vector{java_tunnel(3), java_tunnel(5)}));
}

TEST(SessionStatusChannel, WritesSucceedWithoutReceivers) {
  auto [tx, rx] = make_session_status_channel(initial_session_status());
  { auto dropped = std::move(rx); }
  tx.modify([](SessionStatus& s) { s.state = connection_state::Reconnecting{}; });
  EXPECT_EQ(tx.replace(initial_session_status()).state, ConnectionState(connection_state::Reconnecting{}));
}

// Runs `task` on `io` from the calling thread until it finishes or `deadline` passes.
template <class T>
std::optional<T> run_until_done(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds deadline) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T v) { out = v; });
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!out && std::chrono::steady_clock::now() < end && !io.stopped()) io.run_one_for(10ms);
  return out;
}

TEST(SessionStatusChannel, ChangedSeesWritesMadeBeforeTheWait) {
  asio::io_context io;
  auto [tx, rx] = make_session_status_channel(initial_session_status());
  // A write between creation and the wait must not be lost.
  tx.modify([](SessionStatus& s) { s.state = connection_state::Reconnecting{}; });
  EXPECT_EQ(run_until_done(io, rx.changed(), 1s), true);

  // Consumed: the next wait needs a new write. Nothing writes, so it is still waiting at the deadline.
  io.restart();
  EXPECT_EQ(run_until_done(io, rx.changed(), 100ms), std::nullopt);
}

TEST(SessionStatusChannel, EveryReceiverWakesOnAWrite) {
  asio::io_context io;
  auto [tx, rx1] = make_session_status_channel(initial_session_status());
  auto rx2 = rx1;
  int woken = 0;
  for (auto* rx : {&rx1, &rx2}) {
    asio::co_spawn(io, rx->changed(), [&](std::exception_ptr, bool changed) { woken += changed ? 1 : 0; });
  }
  io.poll();  // both park
  EXPECT_EQ(woken, 0);
  tx.replace(SessionStatus{connection_state::Connected{"n"}, {}});
  io.run_for(1s);
  EXPECT_EQ(woken, 2);
}

TEST(SessionStatusChannel, ReaderOnOtherThreadsFollowsAWriterToTheLastValue) {
  // Readers run on a four-thread runtime while a plain thread writes; each reader must end up seeing
  // the last value, and the tunnel counts it sees never go backwards.
  constexpr int writes = 2000;
  asio::io_context io;
  auto [tx, rx] = make_session_status_channel(initial_session_status());

  constexpr int readers = 3;
  std::atomic<int> finished{0};
  std::atomic<bool> went_backwards{false};
  for (int r = 0; r < readers; ++r) {
    asio::co_spawn(
        io,
        [&, rx = rx]() mutable -> asio::awaitable<void> {
          std::size_t last = 0;
          for (;;) {
            if (!co_await rx.changed()) co_return;
            auto seen = rx.snapshot().tunnels.size();
            if (seen < last) went_backwards = true;
            last = seen;
            if (seen == writes) break;
          }
          ++finished;
        },
        asio::detached);
  }
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });

  std::thread writer([&, tx = tx]() mutable {
    for (int i = 1; i <= writes; ++i) {
      tx.modify([&](SessionStatus& s) { s.tunnels.push_back(java_tunnel(static_cast<std::uint32_t>(i))); });
    }
  });
  writer.join();

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (finished < readers && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  guard.reset();
  io.stop();
  for (auto& t : pool) t.join();
  EXPECT_EQ(finished.load(), readers);
  EXPECT_FALSE(went_backwards.load());
}

TEST(SessionStatusChannel, ChangedIsCancellable) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = make_session_status_channel(initial_session_status());

  // Raced against a timer, the timer wins and the parked wait is withdrawn.
  auto race = [&]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto winner = co_await (rx.changed() || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(winner.index());
  };
  EXPECT_EQ(run_until_done(io, race(), 2s), 1);

  // Cancelled through its slot, it gives false.
  asio::cancellation_signal signal;
  std::optional<bool> result;
  asio::co_spawn(io, rx.changed(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, bool r) { result = r; }));
  io.restart();
  io.poll();
  signal.emit(asio::cancellation_type::terminal);
  io.run_for(1s);
  EXPECT_EQ(result, false);

  // Nothing is left parked: a write wakes no one, and the runtime has no work left.
  tx.modify([](SessionStatus& s) { s.state = connection_state::Reconnecting{}; });
  io.restart();
  EXPECT_EQ(io.run_for(100ms), 0u);
}

TEST(SessionStatusChannel, ShuttingDownTheRuntimeReleasesParkedReaders) {
  // A reader still parked when its runtime is destroyed must not keep itself and the channel alive
  // (the sanitizer build reports the leak).
  std::weak_ptr<int> frame_alive;
  auto [tx, rx] = make_session_status_channel(initial_session_status());
  {
    asio::io_context io;
    auto marker = std::make_shared<int>(0);
    frame_alive = marker;
    asio::co_spawn(
        io,
        [marker = std::move(marker), rx = rx]() mutable -> asio::awaitable<void> { co_await rx.changed(); },
        asio::detached);
    io.poll();
    EXPECT_FALSE(frame_alive.expired());
  }
  EXPECT_TRUE(frame_alive.expired());
  tx.modify([](SessionStatus& s) { s.state = connection_state::Reconnecting{}; });
}

}  // namespace
}  // namespace velmora::agent
