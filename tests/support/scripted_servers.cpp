/*
 * Plays fixed scripts on loopback TCP and UDP sockets and records the bytes that arrive. Both
 * State types build on Runner, which holds an io_context, the one thread that runs it, and a mutex
 * with a condition variable. A constructor stores the script, queues the accept or receive
 * coroutine and then starts the thread; from there the coroutines fill the record under the mutex
 * while the test thread copies it or waits on it. The destructors stop the loop and join the
 * thread before the state is freed.
 */
#include "support/scripted_servers.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "velmora/base/as_value.hpp"

namespace velmora::test {
namespace {


// What the servers share: an io_context on its own thread and a record guarded by one mutex.
struct Runner {
  // Lives in the base so that it is built before, and destroyed after, the acceptor or socket of
  // the derived State that uses it.
  asio::io_context io{1};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;

  // Call it after a coroutine has been spawned: run() returns at once when there is no work.
  void start() {
    thread = std::thread([this] { io.run(); });
  }
  void stop() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    // `pred` runs with the mutex held, so it may read the record directly. On a timeout the result
    // is what `pred` says at that moment.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
};

}  // namespace

struct ScriptedTcpServer::State : Runner {
  TcpScript script;
  asio::ip::tcp::acceptor acceptor;

  explicit State(const std::string& address) : acceptor(io, {asio::ip::make_address(address), 0}) {}
  std::vector<ByteString> received;
  std::size_t ended = 0;

  // Takes an index, not a reference, because accept_loop() may move the inner vectors when it adds
  // a connection. It wakes nobody: a test that wants all the bytes waits for the connection's end
  // first.
  void append(std::size_t index, const std::uint8_t* data, std::size_t n) {
    std::lock_guard lock(mutex);
    received[index].insert(received[index].end(), data, data + n);
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket, std::size_t index) {
    std::array<std::uint8_t, 4096> buf;
    std::size_t got = 0;
    // May take in more than asked: with 10 bytes wanted and chunks of 6 and 8, it stops at 14 and
    // records them all. A peer that closes early ends the wait too, and the reply is still tried.
    while (got < script.read_before_reply) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), as_value);
      if (ec) break;
      append(index, buf.data(), n);
      got += n;
    }
    if (!script.reply.empty()) co_await asio::async_write(socket, asio::buffer(script.reply), as_value);
    if (!script.close_after_reply) {
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), as_value);
        if (ec) break;
        append(index, buf.data(), n);
      }
    }
    std::error_code ignored;
    socket.close(ignored);
    {
      // Counted after the close, so a test woken by wait_for_ended() finds the socket already
      // closed.
      std::lock_guard lock(mutex);
      ++ended;
    }
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_value);
      if (ec) co_return;
      std::size_t index;
      {
        // The slot exists before serve() starts, and its index follows the order of accepting.
        std::lock_guard lock(mutex);
        index = received.size();
        received.emplace_back();
      }
      asio::co_spawn(io, serve(std::move(socket), index), asio::detached);
    }
  }
};

ScriptedTcpServer::ScriptedTcpServer(TcpScript script, const std::string& address)
    : state_(std::make_unique<State>(address)) {
  state_->script = std::move(script);
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->start();
}

ScriptedTcpServer::~ScriptedTcpServer() { state_->stop(); }

std::uint16_t ScriptedTcpServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::vector<ByteString> ScriptedTcpServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

bool ScriptedTcpServer::wait_for_ended(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->ended >= count; });
}

struct ScriptedUdpServer::State : Runner {
  std::optional<ByteString> reply;
  asio::ip::udp::socket socket;

  explicit State(const std::string& address) : socket(io, {asio::ip::make_address(address), 0}) {}
  std::vector<ByteString> received;

  asio::awaitable<void> serve() {
    // Large enough for the biggest UDP payload, so no datagram is cut short.
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, as_value);
      // A cancelled receive ends the task; other errors concern a single datagram or peer, and the
      // loop goes on.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      {
        std::lock_guard lock(mutex);
        received.emplace_back(buf.data(), buf.data() + n);
      }
      // Waiters wake before the reply is sent, so wait_for_datagrams() does not show that an
      // answer went out.
      changed.notify_all();
      if (reply) co_await socket.async_send_to(asio::buffer(*reply), from, as_value);
    }
  }
};

ScriptedUdpServer::ScriptedUdpServer(std::optional<ByteString> reply, const std::string& address)
    : state_(std::make_unique<State>(address)) {
  state_->reply = std::move(reply);
  asio::co_spawn(state_->io, state_->serve(), asio::detached);
  state_->start();
}

ScriptedUdpServer::~ScriptedUdpServer() { state_->stop(); }

std::uint16_t ScriptedUdpServer::port() const { return state_->socket.local_endpoint().port(); }

std::vector<ByteString> ScriptedUdpServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

bool ScriptedUdpServer::wait_for_datagrams(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->received.size() >= count; });
}

}  // namespace velmora::test
