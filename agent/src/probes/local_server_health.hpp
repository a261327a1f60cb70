// Whether a tunnel's local game server answers, as the user hears it: a WARN when it stops
// answering and an INFO when it is back, once per change and never on every probe. The state
// itself is the tunnel's `local_server` counter, which lives as long as the session, so a server
// that was already down before a reconnect is not reported again.
#pragma once

#include <asio/ip/address.hpp>

#include "tunnels/tunnel_counters.hpp"
#include "velmora/protocol/control_frame.hpp"
#include "velmora/protocol/probe_outcome.hpp"

namespace velmora::agent {

// Stores the outcome of one probe in `counters` and logs the change, if it is one: WARN (target
// velmora_agent) naming the tunnel, its public and local address and the probe's detail when the
// server does not answer (its first probe too), INFO when it answers after not answering; with
// `say` false, nothing is logged. True when there was a change to say.
bool record_local_server(TunnelCounters& counters, const protocol::AgentTunnelAssignment& tunnel,
                         const asio::ip::address& local_host, const protocol::ProbeOutcome& outcome, bool say = true);

}  // namespace velmora::agent
