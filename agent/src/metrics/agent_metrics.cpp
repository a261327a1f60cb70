#include "metrics/agent_metrics.hpp"

#include "text/display_text.hpp"
#include "text/tunnel_listing.hpp"
#include "version/version.hpp"
#include "metrics/exposition.hpp"

namespace velmora::agent::metrics {
namespace {

double seconds_since_epoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

constexpr std::string_view TO_LOCAL = "to_local";
constexpr std::string_view TO_EDGE = "to_edge";

}  // namespace

std::string_view state_label(const ConnectionState& state) {
  using namespace connection_state;
  if (std::holds_alternative<Connected>(state)) return "connected";
  if (std::holds_alternative<Reconnecting>(state)) return "reconnecting";
  if (std::holds_alternative<AccessRejected>(state)) return "access_rejected";
  return "connecting";
}

asio::awaitable<MetricsSnapshot> take_snapshot(const SessionStatusReceiver& status) {
  MetricsSnapshot snapshot;
  snapshot.status = status.snapshot();
  const SessionFigures& figures = *status.figures();
  snapshot.edge = figures.edge();
  for (const auto& tunnel : snapshot.status.tunnels) {
    TunnelFigures row{.tunnel = tunnel};
    if (auto counters = figures.find(tunnel.tunnel_id)) {
      row.players = counters->players();
      row.bytes_to_local = counters->bytes_to_local.load(std::memory_order_relaxed);
      row.bytes_to_edge = counters->bytes_to_edge.load(std::memory_order_relaxed);
      row.datagrams_to_local = counters->datagrams_to_local.load(std::memory_order_relaxed);
      row.datagrams_to_edge = counters->datagrams_to_edge.load(std::memory_order_relaxed);
      row.local_server = counters->local_server.load(std::memory_order_relaxed);
    }
    snapshot.tunnels.push_back(std::move(row));
  }
  if (snapshot.edge.sample_connection && snapshot.edge.connected) {
    snapshot.connection = co_await snapshot.edge.sample_connection();
  }
  co_return snapshot;
}

std::string render_metrics(const MetricsSnapshot& snapshot) {
  ExpositionWriter page;
  const auto& edge = snapshot.edge;
  const auto* connected = std::get_if<connection_state::Connected>(&snapshot.status.state);

  page.family(names::AGENT_INFO, "gauge", "The agent's version.");
  page.sample(names::AGENT_INFO, {{"version", std::string(AGENT_VERSION)}}, 1);

  page.family(names::EDGE_CONNECTED, "gauge", "1 while authenticated to an Edge, else 0.");
  page.sample(names::EDGE_CONNECTED, {}, connected ? 1 : 0);

  page.family(names::EDGE_STATE, "gauge", "The session's state: 1 for the current one.");
  for (const ConnectionState& each :
       {ConnectionState{connection_state::Connecting{}}, ConnectionState{connection_state::Connected{}},
        ConnectionState{connection_state::Reconnecting{}}, ConnectionState{connection_state::AccessRejected{}}}) {
    const bool current = state_label(each) == state_label(snapshot.status.state);
    page.sample(names::EDGE_STATE, {{"state", std::string(state_label(each))}}, current ? 1 : 0);
  }

  page.family(names::EDGE_RECONNECTS, "counter", "Connection attempts after the first.");
  page.sample(names::EDGE_RECONNECTS, {}, static_cast<double>(edge.reconnects));

  std::uint64_t lost = edge.packets_lost_before;
  if (connected && edge.connected) {
    page.family(names::EDGE_INFO, "gauge", "The Edge node the agent is authenticated to, and its address.");
    page.sample(names::EDGE_INFO, {{"node_id", connected->edge_node_id}, {"address", edge.edge_addr}}, 1);
    page.family(names::EDGE_CONNECTED_SINCE, "gauge", "When the current connection authenticated, in Unix seconds.");
    page.sample(names::EDGE_CONNECTED_SINCE, {}, seconds_since_epoch(edge.since));
    if (snapshot.connection) {
      page.family(names::QUIC_RTT, "gauge", "Smoothed round-trip time of the Edge connection.");
      page.sample(names::QUIC_RTT, {}, static_cast<double>(snapshot.connection->smoothed_rtt_us) / 1e6);
      lost += snapshot.connection->packets_lost;
    }
  }
  page.family(names::QUIC_PACKETS_LOST, "counter", "Packets declared lost on the Edge connections.");
  page.sample(names::QUIC_PACKETS_LOST, {}, static_cast<double>(lost));

  auto id_of = [](const TunnelFigures& t) { return std::to_string(t.tunnel.tunnel_id); };
  page.family(names::TUNNEL_INFO, "gauge", "A tunnel's public and local addresses.");
  for (const auto& t : snapshot.tunnels) {
    page.sample(names::TUNNEL_INFO,
                {{"tunnel_id", id_of(t)},
                 {"protocol", std::string(protocol::json_text(t.tunnel.protocol))},
                 {"public_address", public_address_text(t.tunnel)},
                 {"local_address", socket_address_text(edge.local_host, t.tunnel.local_port)}},
                1);
  }
  page.family(names::TUNNEL_PLAYERS, "gauge", "Players now: open TCP relays or live UDP flows.");
  for (const auto& t : snapshot.tunnels) {
    page.sample(names::TUNNEL_PLAYERS, {{"tunnel_id", id_of(t)}, {"protocol", std::string(protocol::json_text(t.tunnel.protocol))}},
                static_cast<double>(t.players));
  }
  page.family(names::TUNNEL_LOCAL_UP, "gauge", "1 when the last probe of the local server succeeded, 0 when it failed.");
  for (const auto& t : snapshot.tunnels) {
    // Not probed yet, or never (its port is not allowed).
    if (t.local_server == LocalServerState::Unknown || t.local_server == LocalServerState::PortNotAllowed) continue;
    page.sample(names::TUNNEL_LOCAL_UP, {{"tunnel_id", id_of(t)}}, t.local_server == LocalServerState::Up ? 1 : 0);
  }
  // One counter family per figure, with a sample for each direction of each tunnel.
  auto by_direction = [&](std::string_view name, std::string_view help, std::uint64_t TunnelFigures::*to_local,
                          std::uint64_t TunnelFigures::*to_edge) {
    page.family(name, "counter", help);
    for (const auto& t : snapshot.tunnels) {
      for (const auto& [direction, count] : {std::pair{TO_LOCAL, t.*to_local}, std::pair{TO_EDGE, t.*to_edge}}) {
        page.sample(name, {{"tunnel_id", id_of(t)}, {"direction", std::string(direction)}}, static_cast<double>(count));
      }
    }
  };
  by_direction(names::TUNNEL_BYTES, "Payload bytes relayed, by direction.", &TunnelFigures::bytes_to_local,
               &TunnelFigures::bytes_to_edge);
  by_direction(names::TUNNEL_DATAGRAMS, "UDP datagrams relayed, by direction.", &TunnelFigures::datagrams_to_local,
               &TunnelFigures::datagrams_to_edge);
  return page.text();
}

}  // namespace velmora::agent::metrics
