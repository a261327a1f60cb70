// Control frames: the JSON messages of the control stream, and their codec.
#pragma once

#include <cstdint>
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

}  // namespace velmora::protocol
