// Local game-server stand-ins for relay tests, on the runtime of the test: a TCP listener that hands
// every accepted connection to a coroutine of the test, and an echo behaviour for load tests.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <vector>

namespace velmora::test {

using TcpHandler = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;

class LocalTcpServer {
 public:
  // Listens on `address`:0 and runs `handler` as a task of its own for every connection.
  LocalTcpServer(asio::io_context& io, TcpHandler handler,
                 asio::ip::address address = asio::ip::make_address("127.0.0.1"));
  ~LocalTcpServer();
  LocalTcpServer(const LocalTcpServer&) = delete;
  LocalTcpServer& operator=(const LocalTcpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return state_->accepted.load(); }

 private:
  struct State {
    State(asio::ip::tcp::acceptor a, TcpHandler h) : acceptor(std::move(a)), handler(std::move(h)) {}
    asio::ip::tcp::acceptor acceptor;
    TcpHandler handler;
    std::atomic<int> accepted{0};
  };
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// Sends back every byte it reads; half-closes once the client has finished.
asio::awaitable<void> echo_connection(asio::ip::tcp::socket socket);

// Reads until the client has finished.
asio::awaitable<std::vector<std::uint8_t>> read_to_end(asio::ip::tcp::socket& socket);

}  // namespace velmora::test
