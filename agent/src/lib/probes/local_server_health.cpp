/*
 * Swaps each probe's result into the tunnel's state counter and compares it with the value that
 * was there, so a repeated result returns before any text is built.
 */
#include "lib/probes/local_server_health.hpp"

#include <fmt/format.h>

#include "lib/display_text.hpp"
#include "lib/tunnel_listing.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {
constexpr std::string_view SERVER_DOWN =
    "Local server of tunnel {} ({}) at {} is not answering: {}; players of this tunnel cannot join until it runs";
constexpr std::string_view SERVER_BACK = "Local server of tunnel {} ({}) at {} answers again";
}  // namespace

void record_local_server(TunnelCounters& counters, const protocol::AgentTunnelAssignment& tunnel,
                         const asio::ip::address& local_host, const protocol::ProbeOutcome& outcome) {
  const LocalServerState now = outcome.ok ? LocalServerState::Up : LocalServerState::Down;
  // A single exchange both reads and replaces the state, so concurrent callers could not both
  // report one change.
  const LocalServerState before = counters.local_server.exchange(now, std::memory_order_relaxed);
  if (before == now) return;
  const std::string local = socket_address_text(local_host, tunnel.local_port);
  // Up after anything but Down matches neither branch, so a first probe that succeeds logs
  // nothing.
  if (now == LocalServerState::Down) {
    log::warn(log::targets::agent,
              fmt::format(SERVER_DOWN, tunnel.tunnel_id, public_address_text(tunnel), local, outcome.detail));
  } else if (before == LocalServerState::Down) {
    log::info(log::targets::agent, fmt::format(SERVER_BACK, tunnel.tunnel_id, public_address_text(tunnel), local));
  }
}

}  // namespace velmora::agent
