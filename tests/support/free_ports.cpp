#include "support/free_ports.hpp"

#include <random>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace velmora::test {
namespace {

constexpr std::uint16_t FIRST = 20000;
constexpr std::uint16_t LAST = 32767;

template <class Socket>
std::uint16_t unused_port() {
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(FIRST, LAST);
  asio::io_context io;
  for (int attempt = 0; attempt < 200; ++attempt) {
    Socket socket(io);
    std::error_code ec;
    const auto port = static_cast<std::uint16_t>(pick(random));
    socket.open(typename Socket::protocol_type::endpoint().protocol(), ec);
    if (!ec) socket.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
  // Every draw taken: the system's own choice, which is still free now.
  Socket socket(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return socket.local_endpoint().port();
}

}  // namespace

std::uint16_t unused_tcp_port() { return unused_port<asio::ip::tcp::acceptor>(); }
std::uint16_t unused_udp_port() { return unused_port<asio::ip::udp::socket>(); }

// A plain socket, not an acceptor: an acceptor would set SO_REUSEADDR, which lets another socket
// bind the same port while this one does not listen.
struct ClosedTcpPort::Socket {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
};

ClosedTcpPort::ClosedTcpPort() : socket_(std::make_unique<Socket>()) {
  socket_->socket.open(asio::ip::tcp::v4());
  socket_->socket.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
  port_ = socket_->socket.local_endpoint().port();
}

ClosedTcpPort::~ClosedTcpPort() = default;

// Bound and never read: the system queues what arrives until the buffer is full, then drops it.
struct SilentUdpPort::Socket {
  asio::io_context io;
  asio::ip::udp::socket socket{io};
};

SilentUdpPort::SilentUdpPort() : socket_(std::make_unique<Socket>()) {
  socket_->socket.open(asio::ip::udp::v4());
  socket_->socket.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
  port_ = socket_->socket.local_endpoint().port();
}

SilentUdpPort::~SilentUdpPort() = default;

std::string SilentUdpPort::address() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace velmora::test
