// Loopback game-server stand-ins with a fixed script: what to wait for, what to answer, when to
// close. Each runs on its own thread and records what it received, so a test can check both what
// the client made of the answer and what the client put on the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

using ByteString = std::vector<std::uint8_t>;

// How a ScriptedTcpServer treats every connection it accepts.
struct TcpScript {
  std::size_t read_before_reply = 0;  // bytes to receive before answering; 0 answers at once
  ByteString reply;                   // written once those bytes arrived; empty says nothing
  bool close_after_reply = false;     // close right after the reply; otherwise read until the peer closes
};

// A TCP server on a free port of `address` (a loopback address).
class ScriptedTcpServer {
 public:
  explicit ScriptedTcpServer(TcpScript script, const std::string& address = "127.0.0.1");
  ~ScriptedTcpServer();
  ScriptedTcpServer(const ScriptedTcpServer&) = delete;
  ScriptedTcpServer& operator=(const ScriptedTcpServer&) = delete;

  std::uint16_t port() const;
  // The bytes received on each connection so far, in the order the connections were accepted.
  std::vector<ByteString> received() const;
  // Waits until `count` connections have ended (closed by the peer or by the script).
  bool wait_for_ended(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A UDP server on a free port of `address` (a loopback address) that answers every datagram with
// `reply` (nothing when absent).
class ScriptedUdpServer {
 public:
  explicit ScriptedUdpServer(std::optional<ByteString> reply, const std::string& address = "127.0.0.1");
  ~ScriptedUdpServer();
  ScriptedUdpServer(const ScriptedUdpServer&) = delete;
  ScriptedUdpServer& operator=(const ScriptedUdpServer&) = delete;

  std::uint16_t port() const;
  // Every datagram received so far.
  std::vector<ByteString> received() const;
  // Waits until `count` datagrams have arrived.
  bool wait_for_datagrams(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace velmora::test
