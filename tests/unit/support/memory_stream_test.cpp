/*
 * Drives MemoryStream through coroutines to pin down the behaviour that code tested against it
 * relies on. Each test makes its own io_context, scripts the input or joins a pair, then hands a
 * coroutine to run_awaitable and asserts that a result came back before reading it. Most
 * coroutines fold data and error messages into one string, so a single comparison checks both the
 * outcomes and their order.
 */
#include "support/memory_stream.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "support/run_awaitable.hpp"

namespace velmora::test {
namespace {

using namespace asio::experimental::awaitable_operators;

std::string text_of(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(MemoryStream, PairCarriesBytesBothWaysAndFinishEndsThePeersInput) {
  asio::io_context io;
  auto [a, b] = make_memory_stream_pair(io.get_executor());
  // Both ends come in as parameters, which the coroutine frame copies, so they stay alive across
  // each suspension without any capture.
  auto exchange = [](std::shared_ptr<MemoryStream> a, std::shared_ptr<MemoryStream> b) -> asio::awaitable<std::string> {
    const std::string hello = "hello", back = "back";
    (void)co_await a->write_all(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    (void)co_await a->finish();
    (void)co_await b->write_all(std::span(reinterpret_cast<const std::uint8_t*>(back.data()), back.size()));
    std::array<std::uint8_t, 16> buf{};
    std::string got;
    // Zero bytes is how `b` sees that `a` finished; an error ends the loop too, and then `got`
    // lacks "hello".
    for (;;) {
      auto n = co_await b->read_some(buf);
      if (!n || *n == 0) break;
      got += text_of(std::span(buf).first(*n));
    }
    auto m = co_await a->read_some(buf);
    got += "|" + text_of(std::span(buf).first(m.value_or(0)));
    // `a` could still read "back" after its own finish, since only its output is closed; one more
    // byte written must be refused.
    auto late = co_await a->write_all(std::span(buf).first(1));
    got += late ? "|written" : "|" + late.error().message();
    co_return got;
  };
  auto got = run_awaitable(io, exchange(a, b));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "hello|back|write after finish");
}

TEST(MemoryStream, ChunksLimitEachReadAndReadExactGathersThem) {
  asio::io_context io;
  MemoryStream s(io.get_executor());
  s.feed("abcdefghij");
  s.end_input();
  s.set_chunk_size(3);
  auto steps = [&]() -> asio::awaitable<std::string> {
    std::array<std::uint8_t, 8> buf{};
    // With ten bytes and chunks of three, the 8-byte buffer gets only "abc". The 5-byte read_exact
    // needs more than one chunk for "defgh", and the last one finds "ij" where it wants three
    // bytes and fails. Those two still count, hence bytes_read() of 10.
    auto n = co_await s.read_some(buf);
    std::string out = std::to_string(*n) + ":";
    auto exact = co_await s.read_exact(std::span(buf).first(5));
    out += exact ? text_of(std::span(buf).first(5)) : exact.error().message();
    auto rest = co_await s.read_exact(std::span(buf).first(3));
    out += rest ? "" : "|" + rest.error().message();
    co_return out;
  };
  auto got = run_awaitable(io, steps());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "3:defgh|stream ended early");
  EXPECT_EQ(s.bytes_read(), 10u);
}

TEST(MemoryStream, FromTheNthOperationOnEverythingFails) {
  asio::io_context io;
  MemoryStream s(io.get_executor());
  s.feed("abcdef");
  // Operations count from 1: the first read gets "ab", the next two fail although "cdef" is still
  // unread, and the write fails as well.
  s.fail_operation(2, Error("boom"));
  auto steps = [&]() -> asio::awaitable<std::string> {
    std::array<std::uint8_t, 2> buf{};
    std::string out;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await s.read_exact(buf);
      out += r ? "ok " : r.error().message() + " ";
    }
    auto w = co_await s.write_all(buf);
    out += w ? "ok" : w.error().message();
    co_return out;
  };
  auto got = run_awaitable(io, steps());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "ok boom boom boom");
}

TEST(MemoryStream, BrokenInputFailsAfterTheBytesBeforeIt) {
  asio::io_context io;
  MemoryStream s(io.get_executor());
  s.feed("ab");
  s.break_input(Error("reset"));
  auto steps = [&]() -> asio::awaitable<std::string> {
    std::array<std::uint8_t, 8> buf{};
    // The break is already set here, yet the two bytes must come first. The fallback 99 keeps a
    // failed read from looking like a count.
    auto first = co_await s.read_some(buf);
    auto second = co_await s.read_some(buf);
    co_return std::to_string(first.value_or(99)) + " " + (second ? "data" : second.error().message());
  };
  auto got = run_awaitable(io, steps());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "2 reset");
}

TEST(MemoryStream, AWaitingReadCanBeCancelled) {
  asio::io_context io;
  MemoryStream s(io.get_executor());
  auto race = [&]() -> asio::awaitable<bool> {
    std::array<std::uint8_t, 4> buf{};
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    // Nothing was fed and the input was not ended, so the read has to wait. The operator cancels
    // the loser and waits for it to complete, so a read that ignored cancellation would keep the
    // race from ever returning. Index 1 is the timer.
    auto winner = co_await (s.read_some(buf) || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  };
  auto timer_won = run_awaitable(io, race(), std::chrono::seconds(5));
  ASSERT_TRUE(timer_won.has_value());
  EXPECT_TRUE(*timer_won);
}

}  // namespace
}  // namespace velmora::test
