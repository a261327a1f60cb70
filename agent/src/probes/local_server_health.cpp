/*
 * Stores the outcome of one probe of a tunnel's local server in that tunnel's shared counters, and
 * logs a line when the server goes down or comes back.
 */
#include "probes/local_server_health.hpp"

#include <fmt/format.h>

#include "text/display_text.hpp"
#include "text/tunnel_listing.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {
constexpr std::string_view SERVER_DOWN =
    "Local server of tunnel {} ({}) at {} is not answering: {}; players of this tunnel cannot join until it runs";
constexpr std::string_view SERVER_BACK = "Local server of tunnel {} ({}) at {} answers again";
}  // namespace

// True when the stored state changed in a way worth telling, even if `say` kept the log quiet. A
// first probe that fails gives true; Up, Up, Down, Down, Up gives true only at the first Down and
// the last Up.
bool record_local_server(TunnelCounters& counters, const protocol::AgentTunnelAssignment& tunnel,
                         const asio::ip::address& local_host, const protocol::ProbeOutcome& outcome, bool say) {
  const LocalServerState now = outcome.ok ? LocalServerState::Up : LocalServerState::Down;
  // A probe that started before its tunnel was refused leaves the refusal standing.
  LocalServerState before = counters.local_server.load(std::memory_order_relaxed);
  // A failed exchange reloads `before`, so a refusal set by another thread meanwhile is seen on
  // the next round instead of being overwritten.
  do {
    if (before == LocalServerState::PortNotAllowed) return false;
  } while (!counters.local_server.compare_exchange_weak(before, now, std::memory_order_relaxed));
  // A server that answers on its first probe is no news.
  if (before == now || (now == LocalServerState::Up && before != LocalServerState::Down)) return false;
  // The new state is already stored here, so a change passed over silently is not logged by a
  // later probe with the same outcome.
  if (!say) return true;
  const std::string local = socket_address_text(local_host, tunnel.local_port);
  if (now == LocalServerState::Down) {
    log::warn(log::targets::agent,
              fmt::format(SERVER_DOWN, tunnel.tunnel_id, public_address_text(tunnel), local, outcome.detail));
  } else if (before == LocalServerState::Down) {
    log::info(log::targets::agent, fmt::format(SERVER_BACK, tunnel.tunnel_id, public_address_text(tunnel), local));
  }
  return true;
}

}  // namespace velmora::agent
