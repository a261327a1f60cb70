// Tunnel assignments as the Edge sends them (auth_ok, tunnel_sync) applied to the tunnel table.
#pragma once

#include <asio/ip/address.hpp>

#include <span>
#include <vector>

#include "lib/session/session_status.hpp"
#include "lib/session/tunnel_table.hpp"
#include "velmora/protocol/control_frame.hpp"

namespace velmora::agent {

// Sorts by tunnel_id, ascending; equal ids keep their order.
void sort_by_tunnel_id(std::vector<protocol::AgentTunnelAssignment>& tunnels);

// Whether replacing the table's entries with `sorted` (sorted by tunnel_id) changes anything.
bool tunnel_sync_changes_table(const TunnelTable& table, std::span<const protocol::AgentTunnelAssignment> sorted);

// Applies a tunnel_sync list: logs and publishes it when it changes the table, then makes the
// table hold exactly its entries.
void apply_tunnel_sync(TunnelTable& table, std::vector<protocol::AgentTunnelAssignment> tunnels,
                       const asio::ip::address& local_host, SessionStatusSender& status);

}  // namespace velmora::agent
