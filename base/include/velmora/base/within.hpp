// A deadline for one operation: the operation and a timer race, and whichever ends first cancels
// the other.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <optional>
#include <utility>

#include "velmora/base/as_value.hpp"

namespace velmora {

// `op`'s value, or none when it has not completed within `limit` (it is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, asio::steady_timer::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Each operand is named before it is awaited: GCC 12 can destroy the temporaries of a co_await
  // expression twice when the coroutine resumes on another thread.
  auto wait = timer.async_wait(as_value);
  auto race = std::move(op) || std::move(wait);
  auto result = co_await std::move(race);
  if (result.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(result));
}

// Whether `op` completed within `limit` (it is cancelled when not).
inline asio::awaitable<bool> within(asio::awaitable<void> op, asio::steady_timer::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto wait = timer.async_wait(as_value);
  auto race = std::move(op) || std::move(wait);
  auto result = co_await std::move(race);
  co_return result.index() == 0;
}

}  // namespace velmora
