#include "session/tunnel_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>

#include "text/tunnel_listing.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {

namespace {

using protocol::AgentTunnelAssignment;

constexpr std::string_view TUNNELS_UPDATED = "Tunnel settings updated";
constexpr std::string_view TUNNELS_UNCHANGED = "tunnel list unchanged";
constexpr std::string_view EARLIER_LIST_AGAIN = "Tunnel settings updated: the same {} tunnel{} as an earlier list{}";
constexpr std::string_view EARLIER_LIST_MOVES = ", {} of them on another local port than just before";
constexpr std::string_view PORT_CHANGED = "Tunnel {} ({}) now goes to local port {} instead of {}";
constexpr std::string_view MORE_PORTS_CHANGED = "... and {} more tunnels now go to another local port";
constexpr std::string_view PORT_REFUSED =
    "Tunnel {} ({}) asks for local port {}, which --local-ports ({}) does not allow: its players are refused and "
    "it is not probed";
constexpr std::string_view MORE_PORTS_REFUSED = "... and {} more tunnels ask for local ports that --local-ports does not allow";

std::uint64_t digest_of(std::span<const AgentTunnelAssignment> sorted) {
  std::uint64_t digest = sorted.size();
  const auto mix = [&digest](std::uint64_t value) { digest = (digest ^ value) * 0x100000001b3ULL + 0x9e3779b97f4a7c15ULL; };
  for (const auto& t : sorted) {
    mix(t.tunnel_id);
    mix((static_cast<std::uint64_t>(t.protocol) << 40) | (std::uint64_t{t.local_port} << 24) |
        (std::uint64_t{t.public_port} << 1) | (t.proxy_protocol_v2 ? 1 : 0));
    mix(std::hash<std::string>{}(t.public_host));
  }
  return digest;
}

// Says each of the first TUNNEL_LISTING_ROWS items with `line`, then how many more there were.
template <class Item, class Line>
void warn_some(const std::vector<Item>& items, Line line, std::string_view more) {
  const std::size_t shown = std::min(items.size(), TUNNEL_LISTING_ROWS);
  for (std::size_t i = 0; i < shown; ++i) log::warn(log::targets::agent, line(items[i]));
  if (items.size() > shown) log::warn(log::targets::agent, fmt::format(fmt::runtime(more), items.size() - shown));
}

struct PortMove {
  const AgentTunnelAssignment* tunnel;
  std::uint16_t before;
};

// The tunnels of `sorted` whose local port differs from that of the same tunnel in `before`.
std::vector<PortMove> port_moves(std::span<const AgentTunnelAssignment> before, std::span<const AgentTunnelAssignment> sorted) {
  std::unordered_map<std::uint32_t, std::uint16_t> ports;
  ports.reserve(before.size());
  for (const auto& t : before) ports.emplace(t.tunnel_id, t.local_port);
  std::vector<PortMove> moves;
  for (const auto& t : sorted) {
    auto it = ports.find(t.tunnel_id);
    if (it != ports.end() && it->second != t.local_port) moves.push_back({&t, it->second});
  }
  return moves;
}

// Logs a list that differs from the last one: in full (capped); a long one as one line when it is
// one of the lists logged lately (a short one is no flood, and its moves are worth naming).
void log_new_list(std::span<const AgentTunnelAssignment> sorted, TunnelListState& state, bool first) {
  const auto moves = port_moves(state.listed, sorted);
  const std::uint64_t digest = digest_of(sorted);
  if (!first && sorted.size() > TUNNEL_LISTING_ROWS &&
      std::find(state.shown.begin(), state.shown.end(), digest) != state.shown.end()) {
    const std::string moved = moves.empty() ? "" : fmt::format(EARLIER_LIST_MOVES, moves.size());
    log::write(moves.empty() ? log::Level::info : log::Level::warn, log::targets::agent,
               fmt::format(EARLIER_LIST_AGAIN, sorted.size(), sorted.size() == 1 ? "" : "s", moved));
    return;
  }
  if (!first) log::info(log::targets::agent, TUNNELS_UPDATED);
  log_tunnel_table(sorted, state.local_host);
  warn_some(
      moves,
      [](const PortMove& m) {
        return fmt::format(PORT_CHANGED, m.tunnel->tunnel_id, public_address_text(*m.tunnel), m.tunnel->local_port, m.before);
      },
      MORE_PORTS_CHANGED);
  state.shown.push_back(digest);
  if (state.shown.size() > REMEMBERED_TUNNEL_LISTS) state.shown.pop_front();
}

// Makes the table hold exactly the tunnels of `sorted` that are relayed; says which are refused
// (each tunnel and port once) and marks them, and only them, in the figures.
void fill_table(TunnelTable& table, std::span<const AgentTunnelAssignment> sorted, TunnelListState& state) {
  std::vector<const AgentTunnelAssignment*> newly_refused;
  std::set<std::pair<std::uint32_t, std::uint16_t>> refused;
  std::unordered_map<std::uint32_t, const AgentTunnelAssignment*> relayed;
  relayed.reserve(sorted.size());
  for (const auto& t : sorted) {
    const bool allowed = local_port_allowed(state.local_ports, t.local_port);
    if (allowed) {
      relayed[t.tunnel_id] = &t;
    } else {
      const std::pair key{t.tunnel_id, t.local_port};
      if (!state.refused_last.contains(key) && !state.refused_before.contains(key)) newly_refused.push_back(&t);
      refused.insert(key);
    }
    if (state.figures && (!allowed || state.local_ports)) {
      auto& server = state.figures->tunnel(t.tunnel_id)->local_server;
      if (!allowed) {
        server.store(LocalServerState::PortNotAllowed, std::memory_order_relaxed);
      } else {
        auto was = LocalServerState::PortNotAllowed;  // its next probe says how it is
        server.compare_exchange_strong(was, LocalServerState::Unknown, std::memory_order_relaxed);
      }
    }
  }
  if (!newly_refused.empty()) {
    const std::string list = state.local_ports->text();
    warn_some(
        newly_refused,
        [&list](const AgentTunnelAssignment* t) {
          return fmt::format(PORT_REFUSED, t->tunnel_id, public_address_text(*t), t->local_port, list);
        },
        MORE_PORTS_REFUSED);
  }
  state.refused_before = std::exchange(state.refused_last, std::move(refused));
  table.retain([&](std::uint32_t id, const AgentTunnelAssignment&) { return relayed.contains(id); });
  for (const auto& [id, t] : relayed) table.insert_or_assign(id, *t);
}

}  // namespace

void sort_by_tunnel_id(std::vector<AgentTunnelAssignment>& tunnels) {
  std::stable_sort(tunnels.begin(), tunnels.end(),
                   [](const auto& a, const auto& b) { return a.tunnel_id < b.tunnel_id; });
}

bool local_port_allowed(const std::optional<LocalPortList>& local_ports, std::uint16_t port) {
  return !local_ports || local_ports->contains(port);
}

void assign_tunnels(TunnelTable& table, std::vector<AgentTunnelAssignment>& tunnels, TunnelListState& state) {
  sort_by_tunnel_id(tunnels);
  log_new_list(tunnels, state, true);
  fill_table(table, tunnels, state);
  state.listed = tunnels;
}

void apply_tunnel_sync(TunnelTable& table, std::vector<AgentTunnelAssignment> tunnels, SessionStatusSender& status,
                       TunnelListState& state) {
  sort_by_tunnel_id(tunnels);
  if (tunnels == state.listed) {
    log::debug(log::targets::agent, TUNNELS_UNCHANGED, {{"tunnels", tunnels.size()}});
    return;
  }
  log_new_list(tunnels, state, false);
  fill_table(table, tunnels, state);
  status.modify([&](SessionStatus& s) { s.tunnels = tunnels; });
  state.listed = std::move(tunnels);
}

}  // namespace velmora::agent
