// A scripted control plane on loopback for tests of the HTTP client and the pairing flow: each
// connection gets the next scripted answer (the last one repeats) and every request is recorded.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::agent::test {

// A whole response: status line, Content-Length, Connection: close, blank line, body.
std::string http_reply(int status, std::string_view body);

class FakeControlPlane {
 public:
  // Each answer is the raw text written back; none keeps the connection silent until the client
  // goes away.
  FakeControlPlane(asio::io_context& io, std::vector<std::optional<std::string>> answers);
  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:{port}"
  // The raw text of every request received so far (head and body).
  std::vector<std::string> requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs `task` on `io` (where the fake servers live) until it finishes or `deadline` passes.
template <class T>
std::optional<T> run_on(asio::io_context& io, asio::awaitable<T> task,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  std::optional<T> result;
  std::exception_ptr thrown;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    thrown = e;
    if (!e) result.emplace(std::move(value));
    io.stop();
  });
  io.run_for(deadline);
  if (thrown) std::rethrow_exception(thrown);
  EXPECT_TRUE(result.has_value()) << "the awaitable did not finish in time";
  return result;
}

}  // namespace velmora::agent::test
