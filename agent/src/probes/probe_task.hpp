// The heartbeat and probe task: on every tick a Ping, then one probe and one ProbeReport per tunnel.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "tunnels/control_writer.hpp"
#include "config/edge_settings.hpp"
#include "tunnels/session_figures.hpp"
#include "tunnels/tunnel_table.hpp"

namespace velmora::agent {

// Probes of a pass that start without waiting; the probes of a longer list are spread over the
// period (one every `probe_interval / tunnels`), so that thousands of tunnels do not become
// thousands of connections to the local host at once.
inline constexpr std::size_t PROBES_AT_ONCE = 20;
// Changes of a local server's state logged one by one in a pass; the rest are counted in one line.
inline constexpr std::size_t PROBE_CHANGES_LOGGED = 20;

// Runs until cancelled. The first tick fires at once; ticks that fall due during a long pass fire
// one after another once it ends, until the timer has caught up: passes never overlap. Send
// failures are ignored: a broken control stream is noticed by the session's reader. Each outcome
// also becomes its tunnel's local server state in `figures`, when given, and a change of that
// state is logged (the first PROBE_CHANGES_LOGGED of a pass, then their count).
asio::awaitable<void> run_probe_task(std::chrono::milliseconds probe_interval, std::shared_ptr<ControlWriter> control,
                                     std::shared_ptr<TunnelTable> tunnels, asio::ip::address local_host,
                                     std::shared_ptr<SessionFigures> figures = nullptr);

}  // namespace velmora::agent
