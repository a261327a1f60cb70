// Tunnel assignments as the Edge sends them (auth_ok, tunnel_sync) applied to the tunnel table:
// what is relayed, what is refused (`--local-ports`), and what the log says about each list.
#pragma once

#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "config/local_ports.hpp"
#include "tunnels/session_figures.hpp"
#include "session/session_status.hpp"
#include "tunnels/tunnel_table.hpp"
#include "text/tunnel_listing.hpp"
#include "velmora/protocol/control_frame.hpp"

namespace velmora::agent {

// How many of the lists logged in full are remembered: a list longer than TUNNEL_LISTING_ROWS
// that is one of them again (an Edge switching back and forth) is logged as one line.
inline constexpr std::size_t REMEMBERED_TUNNEL_LISTS = 4;

// What one connection keeps across its tunnel lists.
struct TunnelListState {
  asio::ip::address local_host;                // where the local game servers listen
  std::optional<LocalPortList> local_ports;    // the only local ports relayed and probed; any when absent
  std::shared_ptr<SessionFigures> figures;     // marks refused tunnels for the interface; may be null
  std::vector<protocol::AgentTunnelAssignment> listed;  // the last list, by tunnel_id ascending
  std::deque<std::uint64_t> shown;             // digests of the last lists logged in full
  // (tunnel, port) refused in the last list and in the one before it, already said at WARN: an
  // Edge switching between two lists is not answered with the same lines again and again.
  std::set<std::pair<std::uint32_t, std::uint16_t>> refused_last, refused_before;
};

// Sorts by tunnel_id, ascending; equal ids keep their order.
void sort_by_tunnel_id(std::vector<protocol::AgentTunnelAssignment>& tunnels);

// Whether a tunnel's local port may be used under `local_ports` (every port when absent).
bool local_port_allowed(const std::optional<LocalPortList>& local_ports, std::uint16_t port);

// The first list of a connection (auth_ok): sorts and logs it, and makes the table hold the
// tunnels that are relayed (a refused one is said at WARN and marked in the figures).
void assign_tunnels(TunnelTable& table, std::vector<protocol::AgentTunnelAssignment>& tunnels, TunnelListState& state);

// A tunnel_sync list: when it differs from the last one, logs it (a tunnel on another local port
// than before at WARN, with both ports) and publishes it; then the table holds exactly its
// relayed entries.
void apply_tunnel_sync(TunnelTable& table, std::vector<protocol::AgentTunnelAssignment> tunnels,
                       SessionStatusSender& status, TunnelListState& state);

}  // namespace velmora::agent
