// The agent's figures as one Prometheus page, and the names that page uses (read back by
// `velmora-agent status`).
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/session_status.hpp"

namespace velmora::agent::metrics {

namespace names {
inline constexpr std::string_view AGENT_INFO = "velmora_agent_info";
inline constexpr std::string_view EDGE_CONNECTED = "velmora_edge_connected";
inline constexpr std::string_view EDGE_STATE = "velmora_edge_state";
inline constexpr std::string_view EDGE_INFO = "velmora_edge_info";
inline constexpr std::string_view EDGE_CONNECTED_SINCE = "velmora_edge_connected_since_seconds";
inline constexpr std::string_view EDGE_RECONNECTS = "velmora_edge_reconnects_total";
inline constexpr std::string_view QUIC_RTT = "velmora_quic_rtt_seconds";
inline constexpr std::string_view QUIC_PACKETS_LOST = "velmora_quic_packets_lost_total";
inline constexpr std::string_view TUNNEL_INFO = "velmora_tunnel_info";
inline constexpr std::string_view TUNNEL_PLAYERS = "velmora_tunnel_players";
inline constexpr std::string_view TUNNEL_LOCAL_UP = "velmora_tunnel_local_up";
inline constexpr std::string_view TUNNEL_BYTES = "velmora_tunnel_bytes_total";
inline constexpr std::string_view TUNNEL_DATAGRAMS = "velmora_tunnel_datagrams_total";
}  // namespace names

// The `state` label of velmora_edge_state.
std::string_view state_label(const ConnectionState& state);

// A tunnel and a copy of its counters' values.
struct TunnelFigures {
  protocol::AgentTunnelAssignment tunnel;
  std::int64_t players = 0;
  std::uint64_t bytes_to_local = 0;
  std::uint64_t bytes_to_edge = 0;
  std::uint64_t datagrams_to_local = 0;
  std::uint64_t datagrams_to_edge = 0;
  LocalServerState local_server = LocalServerState::Unknown;
};

// Everything one page shows, copied at one moment.
struct MetricsSnapshot {
  SessionStatus status;
  EdgeFigures edge;
  std::vector<TunnelFigures> tunnels;                // the tunnels of the status, in its order
  std::optional<quic::ConnectionStats> connection;   // while connected
};

// Copies the figures now; samples the connection's path figures on its strand.
asio::awaitable<MetricsSnapshot> take_snapshot(const SessionStatusReceiver& status);

// The page. The tunnel and Edge texts in labels come from the Edge and are escaped.
std::string render_metrics(const MetricsSnapshot& snapshot);

}  // namespace velmora::agent::metrics
