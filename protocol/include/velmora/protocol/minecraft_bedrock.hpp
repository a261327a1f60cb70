// The RakNet unconnected ping the Bedrock backend probe sends, the check of the one datagram that
// comes back, and the probe itself.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "velmora/protocol/probe_outcome.hpp"
#include "velmora/protocol/types.hpp"

namespace velmora::protocol {

// RakNet's offline message magic, carried by every unconnected packet.
inline constexpr std::array<std::uint8_t, 16> RAKNET_MAGIC = {
    0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE, 0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78,
};
// The client GUID of every probe: the ASCII bytes "KORVALE" followed by 0x01.
inline constexpr std::uint64_t PROBE_CLIENT_GUID = 0x4B4F5256414C4501;
// The size of the unconnected ping.
inline constexpr std::size_t UNCONNECTED_PING_SIZE = 33;
// The receive buffer for the answer, one Ethernet MTU.
inline constexpr std::size_t BEDROCK_RECV_BUFFER_SIZE = 1500;

using UnconnectedPing = std::array<std::uint8_t, UNCONNECTED_PING_SIZE>;

// The unconnected ping stamped with the wall clock.
UnconnectedPing build_unconnected_ping();
// The unconnected ping stamped with `now` in milliseconds since the Unix epoch (0 before it).
UnconnectedPing build_unconnected_ping(std::chrono::system_clock::time_point now);

// Checks one received datagram: `Verified` for a recognised RakNet answer (never `Incomplete`),
// otherwise the `GameTrafficError` that says why not.
std::expected<ResponseVerdict, GameTrafficError> check_raknet_response(std::span<const std::uint8_t> datagram);

// Sends one unconnected ping to `target` from an ephemeral port and judges the first datagram that
// arrives. Each step is limited to PROBE_STEP_TIMEOUT. Never fails otherwise: every problem is a
// not-ok outcome. Runs on the caller's executor (one thread or many); the socket is closed on
// every path.
asio::awaitable<ProbeOutcome> probe_bedrock_pong(asio::ip::udp::endpoint target);

// A Bedrock probe's outcome with the text of the server's pong ("MCPE;name;protocol;version;
// players;max;..."), empty when the answer was not a pong.
struct BedrockPongReply {
  ProbeOutcome outcome;
  std::string server_id;
};

// As `probe_bedrock_pong`, keeping the pong's text.
asio::awaitable<BedrockPongReply> read_bedrock_pong(asio::ip::udp::endpoint target);

// The text carried by an unconnected pong (cut to the datagram's end when its length says more);
// empty for any other datagram.
std::string pong_server_id(std::span<const std::uint8_t> datagram);

}  // namespace velmora::protocol
