// Local game-server stand-ins on 127.0.0.1 that echo what they get: a TCP server that sends back
// every byte and closes once the client has finished, and a UDP server that answers each datagram
// with the same bytes and remembers the source ports it saw. Each runs on its own thread.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

namespace velmora::test {

class TcpEchoServer {
 public:
  TcpEchoServer();
  ~TcpEchoServer();
  std::uint16_t port() const { return port_; }
  int connections() const;

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  int connections_ = 0;
  std::thread thread_;
};

class UdpEchoServer {
 public:
  UdpEchoServer();
  ~UdpEchoServer();
  std::uint16_t port() const { return port_; }
  std::set<std::uint16_t> source_ports() const;

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::set<std::uint16_t> sources_;
  std::thread thread_;
};

}  // namespace velmora::test
