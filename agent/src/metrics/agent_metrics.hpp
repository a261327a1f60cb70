// The agent's metrics: one list of metric families (name, type, help text, labels, and what each
// sample reads from the session's figures), from which the Prometheus page is written; the names
// below are those `velmora-agent status` and `doctor` read back, and README.md lists the families.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

// A tunnel as the page shows it: its assignment and its counters, which no relay or probe may have
// used yet (null: every count is zero, the local server unknown).
struct TunnelMetrics {
  protocol::AgentTunnelAssignment tunnel;
  std::shared_ptr<const TunnelCounters> counters;
};

// What one page shows: the status and the Edge's figures copied at one moment, the tunnels'
// counters read as the page is written.
struct MetricsSnapshot {
  SessionStatus status;
  EdgeFigures edge;
  std::vector<TunnelMetrics> tunnels;                // the tunnels of the status, in its order
  std::optional<quic::ConnectionStats> connection;   // while connected
};

enum class MetricType { gauge, counter };

// "gauge" / "counter", as the TYPE line says it.
std::string_view type_text(MetricType type);

// One sample of a family: its label values, in the order of the family's label names.
struct FamilySample {
  std::vector<std::string> labels;
  double value = 0;
};

// One metric family of the page. `samples` reads the family's samples from a snapshot; none when
// the family is not on this page at all (the Edge's, while not connected), an empty list when it
// is announced without samples (no tunnels).
struct MetricFamily {
  std::string_view name;
  MetricType type;
  std::string_view help;
  std::array<std::string_view, 4> label_slots;  // the label names, then empty ones
  std::optional<std::vector<FamilySample>> (*samples)(const MetricsSnapshot&);

  std::span<const std::string_view> labels() const;
};

// Every family, in the order the page shows them.
std::span<const MetricFamily> metric_families();

// Copies the status and the Edge's figures now; samples the connection's path figures on its strand.
asio::awaitable<MetricsSnapshot> take_snapshot(const SessionStatusReceiver& status);

// The page: each family of `metric_families()` with its samples. The tunnel and Edge texts in
// labels come from the Edge and are escaped.
std::string render_metrics(const MetricsSnapshot& snapshot);

}  // namespace velmora::agent::metrics
