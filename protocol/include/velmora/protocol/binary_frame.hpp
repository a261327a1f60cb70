// The two binary forms in which the Edge carries player traffic: the header at the start of every
// tunnel stream (a player's TCP connection) and the frame around every QUIC datagram (one UDP payload).
// All integers are big-endian.
#pragma once

#include <array>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "velmora/protocol/types.hpp"

namespace velmora::protocol {

// First two bytes of a stream header: ASCII "YP".
inline constexpr std::array<std::uint8_t, 2> STREAM_HEADER_MAGIC = {0x59, 0x50};
// Family tags of the stream header's client address.
inline constexpr std::uint8_t STREAM_FAMILY_IPV4 = 4;
inline constexpr std::uint8_t STREAM_FAMILY_IPV6 = 6;
// Whole header lengths for an IPv4 and an IPv6 client address.
inline constexpr std::size_t STREAM_HEADER_LEN_V4 = 14;
inline constexpr std::size_t STREAM_HEADER_LEN_V6 = 26;
// Bit of the flags byte asking for a PROXY protocol v2 header toward the local server.
inline constexpr std::uint8_t STREAM_FLAG_PROXY_V2 = 0x01;

// Bytes before the payload in a datagram frame (tunnel id and session id).
inline constexpr std::size_t DATAGRAM_HEADER_LEN = 8;
// Largest payload the agent puts into a datagram frame.
inline constexpr std::size_t MAX_UDP_PAYLOAD = 1350;
// Largest datagram frame: the header and the largest payload (1358 bytes), what a path must carry
// for every Bedrock datagram to go through.
inline constexpr std::size_t MAX_DATAGRAM_FRAME_LEN = DATAGRAM_HEADER_LEN + MAX_UDP_PAYLOAD;

// The decoded header of a tunnel stream.
struct StreamHeader {
  std::uint32_t tunnel_id = 0;
  // The player's address and port; for IPv6 the flow label and scope id are 0.
  asio::ip::tcp::endpoint client_addr;
  // Whether the local server gets a PROXY protocol v2 header first.
  bool proxy_v2 = false;
  // 14 or 26: where the player's data begins in the decoded buffer.
  std::size_t header_len = 0;

  friend bool operator==(const StreamHeader&, const StreamHeader&) = default;
};

// Decodes the header from everything received on the stream so far. Consumes nothing: on `Truncated`
// the caller appends more bytes and calls again on the whole buffer. Other errors: `InvalidMagic`,
// `InvalidAddressFamily`. Never allocates.
std::expected<StreamHeader, ProtocolError> decode_stream_header(std::span<const std::uint8_t> bytes);

// The header bytes the Edge writes at the start of a tunnel stream (14 or 26 bytes).
std::vector<std::uint8_t> encode_stream_header(std::uint32_t tunnel_id, const asio::ip::tcp::endpoint& client_addr,
                                               bool proxy_v2);

// One decoded datagram frame; `payload` views the decoded buffer, so it lives no longer than that.
struct DatagramFrame {
  std::uint32_t tunnel_id = 0;
  // One player's UDP flow within the tunnel, chosen by the Edge.
  std::uint32_t session_id = 0;
  std::span<const std::uint8_t> payload;
};

// Decodes one received QUIC datagram; `Truncated` below 8 bytes. Never allocates.
std::expected<DatagramFrame, ProtocolError> decode_datagram(std::span<const std::uint8_t> bytes);

// A frame of exactly 8 + payload bytes; `UdpPayloadTooLarge` when the payload exceeds MAX_UDP_PAYLOAD.
std::expected<std::vector<std::uint8_t>, ProtocolError> encode_datagram(std::uint32_t tunnel_id, std::uint32_t session_id,
                                                                        std::span<const std::uint8_t> payload);

// The same frame written into `out` without allocating; gives its length. `Truncated` when `out` is
// shorter than 8 + payload bytes.
std::expected<std::size_t, ProtocolError> encode_datagram_into(std::span<std::uint8_t> out, std::uint32_t tunnel_id,
                                                               std::uint32_t session_id,
                                                               std::span<const std::uint8_t> payload);

}  // namespace velmora::protocol
