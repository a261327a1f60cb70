/*
 * Turns a received assignment list into the table's content. The list is sorted first, then
 * compared with the table; only a difference is logged and published, and the comparison must come
 * before the table is touched. The table is rewritten either way.
 */
#include "lib/session/tunnel_sync.hpp"

#include <algorithm>
#include <unordered_set>

#include "lib/tunnel_listing.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {

namespace {
constexpr std::string_view TUNNELS_UPDATED = "Tunnel settings updated";
using protocol::AgentTunnelAssignment;
}  // namespace

void sort_by_tunnel_id(std::vector<AgentTunnelAssignment>& tunnels) {
  std::stable_sort(tunnels.begin(), tunnels.end(),
                   [](const auto& a, const auto& b) { return a.tunnel_id < b.tunnel_id; });
}

bool tunnel_sync_changes_table(const TunnelTable& table, std::span<const AgentTunnelAssignment> sorted) {
  // With equal sizes and distinct ids, finding every listed id also proves that the table holds no
  // other.
  if (table.size() != sorted.size()) {
    return true;
  }
  for (const auto& assignment : sorted) {
    auto current = table.get(assignment.tunnel_id);
    if (!current || *current != assignment) {
      return true;
    }
  }
  return false;
}

void apply_tunnel_sync(TunnelTable& table, std::vector<AgentTunnelAssignment> tunnels,
                       const asio::ip::address& local_host, SessionStatusSender& status) {
  sort_by_tunnel_id(tunnels);
  if (tunnel_sync_changes_table(table, tunnels)) {
    log::info(log::targets::agent, TUNNELS_UPDATED);
    log_tunnel_table(tunnels, local_host);
    status.modify([&](SessionStatus& s) { s.tunnels = tunnels; });
  }
  std::unordered_set<std::uint32_t> ids;
  for (const auto& t : tunnels) {
    ids.insert(t.tunnel_id);
  }
  // Stale ids go first and the rest stay in place, so a concurrent lookup of a kept tunnel does
  // not miss.
  table.retain([&](std::uint32_t id, const AgentTunnelAssignment&) { return ids.contains(id); });
  for (const auto& t : tunnels) {
    table.insert_or_assign(t.tunnel_id, t);
  }
}

}  // namespace velmora::agent
