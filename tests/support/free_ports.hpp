// Loopback ports for tests: one that nothing holds yet, for a server that binds it later (a local
// server that starts later, an Edge that comes back on the port it had), and one that refuses
// connections for as long as the test needs it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace velmora::test {

// A port of 127.0.0.1 that nothing holds at the moment of the call (bound once, then released).
// It is drawn at random below the systems' ephemeral ranges (Linux from 32768, Windows from
// 49152), where no socket bound to port 0 and no outgoing connection of a test running beside
// this one can take it before it is used.
std::uint16_t unused_tcp_port();
std::uint16_t unused_udp_port();

// A loopback TCP port that refuses connections for as long as this lives: bound, never listening,
// so no server of a test running beside this one can take the port meanwhile.
class ClosedTcpPort {
 public:
  ClosedTcpPort();
  ~ClosedTcpPort();
  ClosedTcpPort(const ClosedTcpPort&) = delete;
  ClosedTcpPort& operator=(const ClosedTcpPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  struct Socket;
  std::unique_ptr<Socket> socket_;
  std::uint16_t port_ = 0;
};

// A loopback UDP port that takes every packet and never answers, for as long as this lives, as an
// address behind a firewall that drops UDP looks from the sender's side.
class SilentUdpPort {
 public:
  SilentUdpPort();
  ~SilentUdpPort();
  SilentUdpPort(const SilentUdpPort&) = delete;
  SilentUdpPort& operator=(const SilentUdpPort&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:port".
  std::string address() const;

 private:
  struct Socket;
  std::unique_ptr<Socket> socket_;
  std::uint16_t port_ = 0;
};

}  // namespace velmora::test
