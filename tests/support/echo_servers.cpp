/*
 * Serves loopback echo traffic with coroutines on an io_context that each server object owns and
 * runs on one background thread. The constructor binds port 0, reads back the port the system
 * chose and queues its accept or receive loop before the thread starts, so the port is known once
 * construction ends. The loops update the connection count or the source ports under the mutex
 * that the accessors also take.
 */
#include "support/echo_servers.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>

namespace velmora::test {

namespace {

asio::awaitable<void> echo_tcp(asio::ip::tcp::socket socket) {
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    asio::error_code ec;
    auto n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    // async_write finishes only when all n bytes are out or an error occurs, so the next read
    // cannot overwrite bytes still to be sent.
    co_await asio::async_write(socket, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  asio::error_code ignored;
  socket.close(ignored);
}

}  // namespace

TcpEchoServer::TcpEchoServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          asio::error_code ec;
          auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          {
            std::lock_guard lock(mutex_);
            ++connections_;
          }
          asio::co_spawn(io_, echo_tcp(std::move(socket)), asio::detached);
        }
      },
      asio::detached);
  // The pending accept counts as outstanding work, which keeps run() from returning while no
  // client is connected.
  thread_ = std::thread([this] { io_.run(); });
}

TcpEchoServer::~TcpEchoServer() {
  // stop() makes run() return without waiting for open connections; join() must follow, because
  // destroying a joinable std::thread ends the process.
  io_.stop();
  thread_.join();
}

int TcpEchoServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

UdpEchoServer::UdpEchoServer() : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
  port_ = socket_.local_endpoint().port();
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 2048> buf;
        for (;;) {
          asio::ip::udp::endpoint from;
          asio::error_code ec;
          auto n = co_await socket_.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          {
            std::lock_guard lock(mutex_);
            // Recorded before the reply goes out, so a client that has its echo finds its port
            // here; repeated datagrams from one port add nothing.
            sources_.insert(from.port());
          }
          co_await socket_.async_send_to(asio::buffer(buf.data(), n), from, asio::redirect_error(asio::use_awaitable, ec));
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

UdpEchoServer::~UdpEchoServer() {
  io_.stop();
  thread_.join();
}

std::set<std::uint16_t> UdpEchoServer::source_ports() const {
  std::lock_guard lock(mutex_);
  return sources_;
}

}  // namespace velmora::test
