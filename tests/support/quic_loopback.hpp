// A real QUIC connection over loopback for tests of the agent's data plane: the server role plays
// the Edge, the client role is the agent's connection. Everything runs on a multi-threaded runtime
// of its own; the test thread waits on it with deadlines.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/test_runtime.hpp"
#include "velmora/quic/endpoint.hpp"

namespace velmora::test {

class QuicLoopback : public TestRuntime {
 public:
  // Starts `threads` runtime threads, a listener on 127.0.0.1 with a certificate of a fresh CA, and
  // one connection to it. Throws (failing the test) when the connection cannot be made.
  explicit QuicLoopback(int threads = 4, quic::Settings settings = {});
  ~QuicLoopback();

  // The Edge's side and the agent's side of the same connection.
  std::shared_ptr<quic::Connection> edge;
  std::shared_ptr<quic::Connection> agent;

 private:
  std::shared_ptr<quic::Listener> listener_;
  std::shared_ptr<quic::Endpoint> endpoint_;
};

// Sleeps without holding a runtime thread.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// A deterministic byte pattern of `size` bytes for stream `seed`.
std::vector<std::uint8_t> byte_pattern(std::size_t size, std::uint32_t seed);

}  // namespace velmora::test
