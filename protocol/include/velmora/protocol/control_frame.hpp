// Control frames: the JSON messages of the control stream, and their codec.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "velmora/protocol/types.hpp"

namespace velmora::protocol {

// Largest JSON text a receiver accepts in one frame (1 MiB).
inline constexpr std::uint32_t MAX_CONTROL_FRAME_LEN = 1048576;

// One tunnel the Edge assigns to this agent.
struct AgentTunnelAssignment {
  std::uint32_t tunnel_id = 0;
  GameProtocol protocol = GameProtocol::MinecraftJava;
  std::uint16_t local_port = 0;
  std::string public_host;
  std::uint16_t public_port = 0;
  // The Edge's PROXY v2 setting for the tunnel; stored and compared, the stream header decides.
  bool proxy_protocol_v2 = false;

  friend bool operator==(const AgentTunnelAssignment&, const AgentTunnelAssignment&) = default;
};

namespace frames {
struct Auth {
  std::string token;
  std::string agent_version;
  friend bool operator==(const Auth&, const Auth&) = default;
};
struct AuthOk {
  std::string edge_node_id;
  std::vector<AgentTunnelAssignment> tunnels;
  friend bool operator==(const AuthOk&, const AuthOk&) = default;
};
struct AuthErr {
  std::string reason;
  friend bool operator==(const AuthErr&, const AuthErr&) = default;
};
struct Ping {
  std::uint64_t ts_ms = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  std::uint64_t ts_ms = 0;
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct ProbeReport {
  std::uint32_t tunnel_id = 0;
  bool ok = false;
  std::string detail;
  friend bool operator==(const ProbeReport&, const ProbeReport&) = default;
};
struct TunnelSync {
  std::vector<AgentTunnelAssignment> tunnels;
  friend bool operator==(const TunnelSync&, const TunnelSync&) = default;
};
struct Revoke {
  std::string reason;
  friend bool operator==(const Revoke&, const Revoke&) = default;
};
}  // namespace frames

using ControlFrame = std::variant<frames::Auth, frames::AuthOk, frames::AuthErr, frames::Ping, frames::Pong,
                                  frames::ProbeReport, frames::TunnelSync, frames::Revoke>;

// Bytes of the big-endian length that precedes every frame's JSON text.
inline constexpr std::size_t CONTROL_FRAME_PREFIX_LEN = 4;

// The complete wire form of a frame: the 4-byte big-endian length of the JSON text, then the compact
// JSON text (`type` first, fields in declaration order). Fails with `Json` when a text is not valid
// UTF-8 or the text does not fit a 32-bit length.
std::expected<std::vector<std::uint8_t>, ProtocolError> encode_control_frame(const ControlFrame& frame);

// Parses one JSON text (without the length prefix) into a frame. Strict: members in any order,
// unknown keys skipped, repeated keys refused, every field required, unsigned integers of the field's
// width only, nothing but white space after the object. Every failure is `Json`.
std::expected<ControlFrame, ProtocolError> decode_control_frame(std::span<const std::uint8_t> json);

// The frame for people and logs: `Pong { ts_ms: 7 }`. The token of an `Auth` frame is masked.
std::string debug_text(const ControlFrame& frame);
// An assignment in the same form: `AgentTunnelAssignment { tunnel_id: 1, ... }`.
std::string debug_text(const AgentTunnelAssignment& assignment);

// The frame's `type` tag on the wire: "auth", "auth_ok", ..., "revoke".
std::string_view type_tag(const ControlFrame& frame);
// The frame's kind as a variant name: "Auth", "AuthOk", ..., "Revoke".
std::string_view kind_name(const ControlFrame& frame);

}  // namespace velmora::protocol
