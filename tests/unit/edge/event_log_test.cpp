/*
 * Checks the numbered, bounded event log and its wait for a new record. Events get rising sequence
 * numbers, the oldest are dropped past the limit, and a waiter resumes at a record or at its
 * deadline.
 */
#include "event_log.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

namespace velmora::edge {
namespace {

using namespace std::chrono_literals;

TEST(EventLog, NumbersEventsAndForgetsTheOldestPastTheLimit) {
  asio::io_context io;
  EventLog log(io.get_executor());
  EXPECT_EQ(log.last_seq(), 0u);
  // Sequence numbers start at 1 while i starts at 0. Five events are dropped, so the oldest one
  // left has seq 6 and ts_ms 5.
  for (std::size_t i = 0; i < EventLog::MAX_EVENTS + 5; ++i) log.record("ping", {{"ts_ms", i}});
  EXPECT_EQ(log.last_seq(), EventLog::MAX_EVENTS + 5);
  auto all = log.since(0);
  ASSERT_EQ(all.size(), EventLog::MAX_EVENTS);
  EXPECT_EQ(all.front()["seq"], 6);
  EXPECT_EQ(all.front()["kind"], "ping");
  EXPECT_EQ(all.front()["ts_ms"], 5);
  // The given number is excluded, so asking from the last but one returns one event.
  EXPECT_EQ(log.since(log.last_seq() - 1).size(), 1u);
}

TEST(EventLog, WaiterWakesAtTheNextRecordOrAtItsDeadline) {
  asio::io_context io;
  EventLog log(io.get_executor());
  auto woke = asio::co_spawn(io, log.wait_for_record(std::chrono::steady_clock::now() + 30s), asio::use_future);
  // Posted after the waiter was spawned, so the wait has begun when the record arrives.
  asio::post(io, [&] { log.record("auth"); });
  io.run_for(10s);
  ASSERT_EQ(woke.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(log.last_seq(), 1u);

  // The context stopped when it ran out of work and would not run again without this.
  io.restart();
  auto timed_out = asio::co_spawn(io, log.wait_for_record(std::chrono::steady_clock::now() + 20ms), asio::use_future);
  io.run_for(10s);
  EXPECT_EQ(timed_out.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(log.last_seq(), 1u);
}

}  // namespace
}  // namespace velmora::edge
