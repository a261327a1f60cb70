// Loopback TCP for TLS tests: a listening socket, a connected pair, and one handshake between a
// GnuTLS server session and a client session, each bounded in time.
#pragma once

#include <gnutls/gnutls.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/tls/client_config.hpp"
#include "velmora/tls/server_config.hpp"

namespace velmora::tls::test {

inline constexpr std::chrono::seconds IO_TIMEOUT{10};

// A file descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const { return fd_; }
  // Gives the descriptor up, for a socket object that closes it itself.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Two ends of a TCP connection over 127.0.0.1, both with send and receive timeouts.
struct TcpPair {
  Fd client;
  Fd server;
};
TcpPair connect_loopback();

struct HandshakeResult {
  Result<void> client;                     // the client's handshake (and one echoed record)
  Result<void> server;                     // the server's handshake
  std::optional<std::string> sni;          // the server name indication the server received
  std::string client_version;              // the negotiated protocol, for example "TLS1.3"
  std::size_t client_anchors = 0;          // trust anchors in the client session's credentials at the end
};

// Runs one handshake over loopback TCP. The client session is set up by configure_client_session;
// The extra priorities are appended to each side's own.
HandshakeResult run_handshake(const ServerConfig& server, const ClientConfig& client, std::string_view server_name,
                              std::string_view server_extra_priority = {}, std::string_view client_extra_priority = {});

// The raw bytes a client sends first (its ClientHello record), read by a plain TCP server that
// then closes the connection.
std::vector<std::uint8_t> capture_client_hello(const ClientConfig& client, std::string_view server_name,
                                               std::string_view client_extra_priority = {});

}  // namespace velmora::tls::test
