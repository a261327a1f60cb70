// One probe step raced against its time limit.
#pragma once

#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora::protocol::detail {

// Errors of the probes' I/O come back as values, never as exceptions.
inline constexpr auto as_value = asio::experimental::as_tuple(asio::use_awaitable);

// Runs `step` until it completes or `limit` passes, whichever is first; the other one is cancelled
// and has finished when this returns. Gives nothing when the limit passed first.
template <class T, class Duration>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> step, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (std::move(step) || timer.async_wait(as_value));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::nullopt;
}

// Runs a whole probe on a strand of the caller's executor. The step and its timer of `within`
// may complete on two threads of a multi-threaded context at once; on a strand the winner's
// completion and the cancellation of the loser never overlap on the same socket.
template <class T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> probe) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, std::move(probe), asio::use_awaitable);
}

}  // namespace velmora::protocol::detail
