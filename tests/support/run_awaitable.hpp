// Runs one awaitable to its end on an io_context, for tests of asynchronous functions.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

namespace velmora::test {

// Runs `task` on `io` (whose executor the test's own objects, such as in-memory streams, use) until
// it completes or `deadline` has passed; gives none when it did not complete. An exception thrown by
// the task is rethrown here. The context may be used again afterwards.
template <class T>
std::optional<T> run_awaitable(asio::io_context& io, asio::awaitable<T> task,
                               std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  io.restart();  // a previous run may have left it stopped
  std::optional<T> result;
  std::exception_ptr thrown;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    thrown = e;
    if (!e) result.emplace(std::move(value));
  });
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!result && !thrown && std::chrono::steady_clock::now() < until) {
    if (io.run_one_until(until) == 0) break;  // nothing left to run, or the deadline passed
  }
  if (thrown) std::rethrow_exception(thrown);
  return result;
}

// The awaitable's result on a fresh io_context; fails the test (and gives none) when it does not
// finish within `deadline`.
template <class T>
std::optional<T> run_awaitable(asio::awaitable<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  asio::io_context io;
  auto result = run_awaitable(io, std::move(task), deadline);
  EXPECT_TRUE(result.has_value()) << "the awaitable did not finish in time";
  return result;
}

}  // namespace velmora::test
