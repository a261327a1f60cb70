/*
 * Listens on loopback, reads one request per connection, records it and plays back the scripted
 * answer. The constructor starts a detached accept loop, which starts one detached coroutine per
 * connection. All of them share the state through a shared_ptr, so it outlives the server object
 * while any is pending. Nothing moves until the caller runs the io_context, and as there is no
 * lock, one thread has to run it.
 */
#include "fake_control_plane.hpp"

#include <fmt/format.h>

#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>

#include "velmora/base/as_value.hpp"

namespace velmora::agent::test {

using asio::ip::tcp;

struct FakeControlPlane::State {
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so clients can
  // connect before the loop runs.
  explicit State(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  tcp::acceptor acceptor;
  std::vector<std::optional<std::string>> answers;
  std::size_t next = 0;
  std::vector<std::string> requests;
};

namespace {

std::size_t content_length(std::string_view head) {
  auto at = head.find("Content-Length: ");
  if (at == std::string_view::npos) return 0;
  std::size_t n = 0;
  // 16 is the length of the header name with its colon and blank.
  std::string_view rest = head.substr(at + 16);
  std::from_chars(rest.data(), rest.data() + rest.size(), n);
  return n;
}

asio::awaitable<void> answer(std::shared_ptr<FakeControlPlane::State> state, tcp::socket socket) {
  std::string data;
  char chunk[4096];
  // The index stops at the last answer: with two answers, a third connection takes min(2, 1) = 1.
  // The list must not be empty, or size() - 1 wraps around.
  std::optional<std::string> reply = state->answers[std::min(state->next, state->answers.size() - 1)];
  ++state->next;
  while (true) {
    auto head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos && data.size() >= head_end + 4 + content_length(data.substr(0, head_end))) break;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_value);
    if (ec) co_return;
    data.append(chunk, n);
  }
  state->requests.push_back(data);
  if (!reply) {
    // Silent: hold the connection until the client gives up.
    while (true) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_value);
      if (ec) co_return;
    }
  }
  co_await asio::async_write(socket, asio::buffer(*reply), as_value);
  std::error_code ignored;
  // Ends the response for clients that read until the connection closes.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<FakeControlPlane::State> state) {
  while (true) {
    auto [ec, socket] = co_await state->acceptor.async_accept(as_value);
    if (ec) co_return;
    auto task = answer(state, std::move(socket));
    // Spawned rather than awaited, so a silent connection does not hold up the next one.
    asio::co_spawn(state->acceptor.get_executor(), std::move(task), asio::detached);
  }
}

}  // namespace

std::string http_reply(int status, std::string_view body) {
  return fmt::format("HTTP/1.1 {} Scripted\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status, body.size(),
                     body);
}

FakeControlPlane::FakeControlPlane(asio::io_context& io, std::vector<std::optional<std::string>> answers)
    : state_(std::make_shared<State>(io)) {
  state_->answers = std::move(answers);
  asio::co_spawn(io, accept_loop(state_), asio::detached);
}

std::uint16_t FakeControlPlane::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeControlPlane::url() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::vector<std::string> FakeControlPlane::requests() const { return state_->requests; }

}  // namespace velmora::agent::test
