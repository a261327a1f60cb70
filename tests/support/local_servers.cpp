/*
 * Accepts loopback connections on the test's own io_context and hands each socket to a handler
 * coroutine. The accept loop and the server object share the acceptor, handler and counter through
 * a shared_ptr, so the loop can still finish after the object is gone.
 */
#include "support/local_servers.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <vector>

#include "velmora/base/as_value.hpp"

namespace velmora::test {

namespace {
}

LocalTcpServer::LocalTcpServer(asio::io_context& io, TcpHandler handler, asio::ip::address address)
    : state_(std::make_shared<State>(asio::ip::tcp::acceptor(io, {address, 0}), std::move(handler))) {
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(io, [state = state_]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await state->acceptor.async_accept(as_value);
      if (ec) co_return;
      ++state->accepted;
      asio::co_spawn(socket.get_executor(), state->handler(std::move(socket)), asio::detached);
    }
  }, asio::detached);
}

LocalTcpServer::~LocalTcpServer() {
  // The acceptor belongs to the runtime's threads; close it there.
  std::promise<void> closed;
  // Closing makes the pending accept complete with an error, which ends the loop; handlers already
  // started keep their own sockets.
  asio::post(state_->acceptor.get_executor(), [&] {
    asio::error_code ignored;
    state_->acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait_for(std::chrono::seconds(5));
}

asio::awaitable<void> echo_connection(asio::ip::tcp::socket socket) {
  std::vector<std::uint8_t> buffer(16384);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), as_value);
    if (ec || n == 0) break;
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), as_value);
    if (wec) break;
  }
  asio::error_code ignored;
  // Shutting down only the sending side lets the client read the remaining echoed bytes and then
  // the end of the stream.
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// The socket is borrowed, so the caller must keep it alive until this finishes. An error ends the
// read like a normal end and returns the bytes gathered so far.
asio::awaitable<std::vector<std::uint8_t>> read_to_end(asio::ip::tcp::socket& socket) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), as_value);
    if (ec || n == 0) co_return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

}  // namespace velmora::test
