// Runs one awaitable to its end on a fresh io_context, for tests of asynchronous functions.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

namespace velmora::test {

// The awaitable's result; fails the test (and gives none) when it does not finish within `deadline`.
template <class T>
std::optional<T> run_awaitable(asio::awaitable<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr thrown;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    thrown = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run_for(deadline);
  if (thrown) std::rethrow_exception(thrown);
  EXPECT_TRUE(result.has_value()) << "the awaitable did not finish in time";
  return result;
}

}  // namespace velmora::test
