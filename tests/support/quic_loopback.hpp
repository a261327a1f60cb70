// A real QUIC connection over loopback for tests of the agent's data plane: the server role plays
// the Edge, the client role is the agent's connection. Everything runs on a multi-threaded runtime
// of its own; the test thread waits on it with deadlines.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "velmora/quic/endpoint.hpp"

namespace velmora::test {

class QuicLoopback {
 public:
  // Starts `threads` runtime threads, a listener on 127.0.0.1 with a certificate of a fresh CA, and
  // one connection to it. Throws (failing the test) when the connection cannot be made.
  explicit QuicLoopback(int threads = 4, quic::Settings settings = {});
  ~QuicLoopback();
  QuicLoopback(const QuicLoopback&) = delete;
  QuicLoopback& operator=(const QuicLoopback&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // The Edge's side and the agent's side of the same connection.
  std::shared_ptr<quic::Connection> edge;
  std::shared_ptr<quic::Connection> agent;

  // Runs `task` on the runtime and waits for its result, at most `timeout`; past that the test
  // fails and an exception ends it.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish within " << timeout.count() << " ms";
      throw std::runtime_error("test task timed out");
    }
    return future.get();
  }

  // Polls `condition` (on the test thread) until it holds or `timeout` passes.
  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<quic::Listener> listener_;
  std::shared_ptr<quic::Endpoint> endpoint_;
};

// Sleeps without holding a runtime thread.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// A deterministic byte pattern of `size` bytes for stream `seed`.
std::vector<std::uint8_t> byte_pattern(std::size_t size, std::uint32_t seed);

}  // namespace velmora::test
