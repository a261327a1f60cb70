// A local TCP server that answers every connection with a Minecraft Java status response, so the
// agent's probes of it succeed. Runs on its own thread on 127.0.0.1.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <thread>

namespace velmora::test {

class FakeJavaStatusServer {
 public:
  // On `port` of 127.0.0.1 (0: one the system picks), such as a port a tunnel already names.
  explicit FakeJavaStatusServer(std::uint16_t port = 0);
  ~FakeJavaStatusServer();
  FakeJavaStatusServer(const FakeJavaStatusServer&) = delete;
  FakeJavaStatusServer& operator=(const FakeJavaStatusServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace velmora::test
