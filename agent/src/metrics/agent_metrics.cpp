#include "metrics/agent_metrics.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "text/display_text.hpp"
#include "text/tunnel_listing.hpp"
#include "version/version.hpp"
#include "metrics/exposition.hpp"

namespace velmora::agent::metrics {
namespace {

using Samples = std::optional<std::vector<FamilySample>>;
using Counter = std::atomic<std::uint64_t> TunnelCounters::*;

constexpr std::string_view TO_LOCAL = "to_local";
constexpr std::string_view TO_EDGE = "to_edge";

// Keeps the fraction: 1500 ms after the epoch gives 1.5.
double seconds_since_epoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The Edge node while the session is authenticated on a live connection, else null.
const connection_state::Connected* authenticated(const MetricsSnapshot& s) {
  const auto* connected = std::get_if<connection_state::Connected>(&s.status.state);
  return connected != nullptr && s.edge.connected ? connected : nullptr;
}

const TunnelCounters& counters_of(const TunnelMetrics& t) {
  static const TunnelCounters unused;
  return t.counters ? *t.counters : unused;
}

std::string tunnel_id_text(const TunnelMetrics& t) { return std::to_string(t.tunnel.tunnel_id); }

std::string protocol_text(const TunnelMetrics& t) { return std::string(protocol::json_text(t.tunnel.protocol)); }

// One sample that is always there.
Samples one(std::vector<std::string> labels, double value) {
  return std::vector<FamilySample>{{std::move(labels), value}};
}

Samples agent_info(const MetricsSnapshot&) { return one({std::string(AGENT_VERSION)}, 1); }

Samples edge_connected(const MetricsSnapshot& s) {
  return one({}, std::holds_alternative<connection_state::Connected>(s.status.state) ? 1 : 0);
}

Samples edge_state(const MetricsSnapshot& s) {
  std::vector<FamilySample> samples;
  for (const ConnectionState& each :
       {ConnectionState{connection_state::Connecting{}}, ConnectionState{connection_state::Connected{}},
        ConnectionState{connection_state::Reconnecting{}}, ConnectionState{connection_state::AccessRejected{}}}) {
    const bool current = state_label(each) == state_label(s.status.state);
    samples.push_back({{std::string(state_label(each))}, current ? 1.0 : 0.0});
  }
  return samples;
}

Samples edge_reconnects(const MetricsSnapshot& s) { return one({}, static_cast<double>(s.edge.reconnects)); }

Samples edge_info(const MetricsSnapshot& s) {
  const auto* connected = authenticated(s);
  if (connected == nullptr) return std::nullopt;
  return one({connected->edge_node_id, s.edge.edge_addr}, 1);
}

Samples edge_connected_since(const MetricsSnapshot& s) {
  if (authenticated(s) == nullptr) return std::nullopt;
  return one({}, seconds_since_epoch(s.edge.since));
}

Samples quic_rtt(const MetricsSnapshot& s) {
  if (authenticated(s) == nullptr || !s.connection) return std::nullopt;
  return one({}, static_cast<double>(s.connection->smoothed_rtt_us) / 1e6);
}

// The earlier connections' losses and the current one's.
Samples quic_packets_lost(const MetricsSnapshot& s) {
  std::uint64_t lost = s.edge.packets_lost_before;
  if (authenticated(s) != nullptr && s.connection) lost += s.connection->packets_lost;
  return one({}, static_cast<double>(lost));
}

Samples tunnel_info(const MetricsSnapshot& s) {
  std::vector<FamilySample> samples;
  for (const auto& t : s.tunnels) {
    samples.push_back({{tunnel_id_text(t), protocol_text(t), public_address_text(t.tunnel),
                        socket_address_text(s.edge.local_host, t.tunnel.local_port)},
                       1});
  }
  return samples;
}

Samples tunnel_players(const MetricsSnapshot& s) {
  std::vector<FamilySample> samples;
  for (const auto& t : s.tunnels) {
    samples.push_back({{tunnel_id_text(t), protocol_text(t)}, static_cast<double>(counters_of(t).players())});
  }
  return samples;
}

Samples tunnel_local_up(const MetricsSnapshot& s) {
  std::vector<FamilySample> samples;
  for (const auto& t : s.tunnels) {
    const auto state = counters_of(t).local_server.load(std::memory_order_relaxed);
    // Not probed yet, or never (its port is not allowed).
    if (state == LocalServerState::Unknown || state == LocalServerState::PortNotAllowed) continue;
    samples.push_back({{tunnel_id_text(t)}, state == LocalServerState::Up ? 1.0 : 0.0});
  }
  return samples;
}

// A sample for each direction of each tunnel, from the two counters of that figure.
template <Counter ToLocal, Counter ToEdge>
Samples by_direction(const MetricsSnapshot& s) {
  std::vector<FamilySample> samples;
  for (const auto& t : s.tunnels) {
    const auto& counters = counters_of(t);
    for (const auto& [direction, field] : {std::pair{TO_LOCAL, ToLocal}, std::pair{TO_EDGE, ToEdge}}) {
      samples.push_back({{tunnel_id_text(t), std::string(direction)},
                         static_cast<double>((counters.*field).load(std::memory_order_relaxed))});
    }
  }
  return samples;
}

// The page's families, in its order. A new figure is a field of `TunnelCounters` or `EdgeFigures`
// and one line here; README.md's table of metrics lists the same (a test compares them).
constexpr MetricFamily FAMILIES[] = {
    {names::AGENT_INFO, MetricType::gauge, "The agent's version.", {"version"}, agent_info},
    {names::EDGE_CONNECTED, MetricType::gauge, "1 while authenticated to an Edge, else 0.", {}, edge_connected},
    {names::EDGE_STATE, MetricType::gauge, "The session's state: 1 for the current one.", {"state"}, edge_state},
    {names::EDGE_RECONNECTS, MetricType::counter, "Connection attempts after the first.", {}, edge_reconnects},
    {names::EDGE_INFO, MetricType::gauge, "The Edge node the agent is authenticated to, and its address.", {"node_id", "address"}, edge_info},
    {names::EDGE_CONNECTED_SINCE, MetricType::gauge, "When the current connection authenticated, in Unix seconds.", {}, edge_connected_since},
    {names::QUIC_RTT, MetricType::gauge, "Smoothed round-trip time of the Edge connection.", {}, quic_rtt},
    {names::QUIC_PACKETS_LOST, MetricType::counter, "Packets declared lost on the Edge connections.", {}, quic_packets_lost},
    {names::TUNNEL_INFO, MetricType::gauge, "A tunnel's public and local addresses.",
     {"tunnel_id", "protocol", "public_address", "local_address"}, tunnel_info},
    {names::TUNNEL_PLAYERS, MetricType::gauge, "Players now: open TCP relays or live UDP flows.", {"tunnel_id", "protocol"}, tunnel_players},
    {names::TUNNEL_LOCAL_UP, MetricType::gauge, "1 when the last probe of the local server succeeded, 0 when it failed.", {"tunnel_id"},
     tunnel_local_up},
    {names::TUNNEL_BYTES, MetricType::counter, "Payload bytes relayed, by direction.", {"tunnel_id", "direction"},
     by_direction<&TunnelCounters::bytes_to_local, &TunnelCounters::bytes_to_edge>},
    {names::TUNNEL_DATAGRAMS, MetricType::counter, "UDP datagrams relayed, by direction.", {"tunnel_id", "direction"},
     by_direction<&TunnelCounters::datagrams_to_local, &TunnelCounters::datagrams_to_edge>},
};

}  // namespace

// These texts become label values, so changing one starts a new series for whoever reads the page.
// Connecting is the fallback: a state added to the variant without a line here would be reported
// as "connecting".
std::string_view state_label(const ConnectionState& state) {
  using namespace connection_state;
  if (std::holds_alternative<Connected>(state)) return "connected";
  if (std::holds_alternative<Reconnecting>(state)) return "reconnecting";
  if (std::holds_alternative<AccessRejected>(state)) return "access_rejected";
  return "connecting";
}

std::string_view type_text(MetricType type) { return type == MetricType::counter ? "counter" : "gauge"; }

std::span<const std::string_view> MetricFamily::labels() const {
  const auto used = std::find(label_slots.begin(), label_slots.end(), std::string_view{});
  return {label_slots.begin(), used};
}

std::span<const MetricFamily> metric_families() { return FAMILIES; }

asio::awaitable<MetricsSnapshot> take_snapshot(const SessionStatusReceiver& status) {
  MetricsSnapshot snapshot;
  snapshot.status = status.snapshot();
  const SessionFigures& figures = *status.figures();
  snapshot.edge = figures.edge();
  for (const auto& tunnel : snapshot.status.tunnels) {
    snapshot.tunnels.push_back({tunnel, figures.find(tunnel.tunnel_id)});
  }
  if (snapshot.edge.sample_connection && snapshot.edge.connected) {
    snapshot.connection = co_await snapshot.edge.sample_connection();
  }
  co_return snapshot;
}

std::string render_metrics(const MetricsSnapshot& snapshot) {
  ExpositionWriter page;
  for (const auto& family : metric_families()) {
    auto samples = family.samples(snapshot);
    if (!samples) continue;
    page.family(family.name, type_text(family.type), family.help);
    const auto label_names = family.labels();
    for (auto& sample : *samples) {
      // A value without a name (a family's sample function giving more than it names) is dropped.
      Labels labels;
      for (std::size_t i = 0; i < std::min(label_names.size(), sample.labels.size()); ++i) {
        labels.emplace_back(label_names[i], std::move(sample.labels[i]));
      }
      page.sample(family.name, labels, sample.value);
    }
  }
  return page.text();
}

}  // namespace velmora::agent::metrics
