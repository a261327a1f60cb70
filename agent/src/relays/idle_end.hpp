// The idle end shared by the relays: a UDP flow and a half-closed TCP relay end once their local
// server has been silent for long enough.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>

#include "velmora/base/as_value.hpp"

namespace velmora::agent::relay_detail {

using Clock = std::chrono::steady_clock;

// Returns once `last_heard` is `idle_timeout` in the past. One timer, moved only when it fires,
// instead of a fresh timer wait for every reply that moves `last_heard` on.
inline asio::awaitable<void> end_when_idle(const Clock::time_point& last_heard, std::chrono::milliseconds idle_timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto deadline = last_heard + idle_timeout;
    if (Clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    if (auto [ec] = co_await timer.async_wait(as_value); ec) co_return;
  }
}

}  // namespace velmora::agent::relay_detail
