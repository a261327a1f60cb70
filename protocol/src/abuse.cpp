#include "velmora/protocol/abuse.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace velmora::protocol {
namespace {

// Request methods and the response status line; each ends with its separator so that a word that
// merely starts the same way ("GETTING") is not taken for HTTP.
constexpr std::array<std::string_view, 9> HTTP_PREFIXES = {
    "GET ", "POST ", "PUT ", "HEAD ", "DELETE ", "PATCH ", "OPTIONS ", "CONNECT ", "HTTP/",
};
constexpr std::string_view SSH_PREFIX = "SSH-";

constexpr std::uint8_t TLS_HANDSHAKE_RECORD = 0x16;
constexpr std::uint8_t TLS_CLIENT_HELLO = 0x01;
constexpr std::uint8_t SOCKS5_VERSION = 0x05;
constexpr std::size_t WIREGUARD_INITIATION_SIZE = 148;

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char p, std::uint8_t b) { return static_cast<std::uint8_t>(p) == b; });
}

}  // namespace

std::optional<GameTrafficError> detect_forbidden_protocol(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < 3) return std::nullopt;

  for (std::string_view prefix : HTTP_PREFIXES) {
    if (starts_with(bytes, prefix)) return GameTrafficError::forbidden_protocol("http");
  }
  if (starts_with(bytes, SSH_PREFIX)) return GameTrafficError::forbidden_protocol("ssh");

  if (n >= 5 && bytes[0] == TLS_HANDSHAKE_RECORD) {
    // Record version 3.x (SSL 3.0 to TLS 1.3) carrying a ClientHello; any other handshake record
    // decides "not forbidden" on its own.
    if (bytes[1] == 0x03 && bytes[2] <= 0x04 && n >= 6 && bytes[5] == TLS_CLIENT_HELLO) {
      return GameTrafficError::forbidden_protocol("tls");
    }
    return std::nullopt;
  }

  if (bytes[0] == SOCKS5_VERSION) {
    // Method selection: version, method count, then exactly that many method bytes.
    const std::size_t methods = bytes[1];
    if (methods >= 1 && methods <= 16 && n == methods + 2) return GameTrafficError::forbidden_protocol("socks5");
    return std::nullopt;
  }

  if (n == WIREGUARD_INITIATION_SIZE && bytes[0] == 0x01 && bytes[1] == 0x00 && bytes[2] == 0x00 && bytes[3] == 0x00) {
    return GameTrafficError::forbidden_protocol("wireguard");
  }
  return std::nullopt;
}

}  // namespace velmora::protocol
