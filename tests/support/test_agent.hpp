// A minimal agent for tests of an Edge: the QUIC client role, the control stream, tunnel streams
// and datagrams, each operation blocking the test thread with a deadline. The connection runs on
// a thread of its own.
#pragma once

#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/protocol/control_frame.hpp"
#include "velmora/quic/endpoint.hpp"

namespace velmora::test {

class TestAgent {
 public:
  using Stream = std::shared_ptr<quic::Stream>;
  static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{10000};

  // Connects to `edge` trusting the CA certificate(s) in `ca_pem` for `server_name`, and opens the
  // control stream (nothing is written on it yet).
  static Result<std::unique_ptr<TestAgent>> connect(const asio::ip::udp::endpoint& edge, const std::string& ca_pem,
                                                    const std::string& server_name = "localhost",
                                                    std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
  ~TestAgent();

  // Writes one control frame (length prefix and JSON).
  Result<void> send(const protocol::ControlFrame& frame);
  // Reads the next control frame.
  Result<protocol::ControlFrame> next_frame(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
  // Sends `auth` with the token and gives the Edge's answer.
  Result<protocol::ControlFrame> authenticate(const std::string& token);

  // Waits for the next stream the Edge opens.
  Result<Stream> accept_stream(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
  // Reads exactly `n` bytes.
  Result<std::vector<std::uint8_t>> read_exact(const Stream& stream, std::size_t n,
                                               std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
  // Reads until the peer finishes its side.
  Result<std::vector<std::uint8_t>> read_to_end(const Stream& stream, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
  Result<void> write(const Stream& stream, std::span<const std::uint8_t> bytes);
  Result<void> finish(const Stream& stream);

  Result<void> send_datagram(std::span<const std::uint8_t> bytes);
  Result<std::vector<std::uint8_t>> receive_datagram(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

  // Closes the connection; later operations fail.
  void close();

 private:
  struct Impl;
  explicit TestAgent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Bytes of a text, for writing test payloads.
std::vector<std::uint8_t> bytes_of(std::string_view text);
std::string text_of(std::span<const std::uint8_t> bytes);

}  // namespace velmora::test
