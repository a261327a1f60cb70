// The datagram task and the per-flow reply tasks: player UDP datagrams arrive as QUIC datagrams in
// datagram frames; every (tunnel_id, session_id) flow gets its own UDP socket toward the local
// server, and the server's replies go back in frames with the same pair.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/session_figures.hpp"
#include "lib/tunnel_table.hpp"
#include "lib/udp_session_map.hpp"
#include "velmora/quic/connection.hpp"

namespace velmora::agent {

// Longest wait for a datagram from the local server before a flow ends. Only the server's side
// counts: a player who keeps sending to a silent server does not keep the flow alive.
inline constexpr std::chrono::milliseconds UDP_SESSION_IDLE_TIMEOUT{60'000};
// Receive buffer of each flow, in bytes.
inline constexpr std::size_t UDP_RECV_BUFFER_SIZE = 1500;

// Handles the connection's datagrams one after another, in arrival order, until the connection
// stops delivering them or the task is cancelled. Run it on a strand of its own: its flows share
// that strand. Every failure costs one datagram. Flows beyond the table's capacity push out the
// least recently used one (a WARN line the first time); when this task ends, so do its flows. With
// `figures`, each flow counts as a player of its tunnel while it lives, and its datagrams and
// payload bytes count each way.
asio::awaitable<void> relay_datagrams(std::shared_ptr<quic::Connection> connection,
                                      std::shared_ptr<TunnelTable> tunnels, std::shared_ptr<UdpSessionMap> sessions,
                                      asio::ip::address local_host, std::shared_ptr<SessionFigures> figures = nullptr);

// The same with the flows' idle timeout as a parameter (tests use a short one).
asio::awaitable<void> relay_datagrams(std::shared_ptr<quic::Connection> connection,
                                      std::shared_ptr<TunnelTable> tunnels, std::shared_ptr<UdpSessionMap> sessions,
                                      asio::ip::address local_host, std::chrono::milliseconds idle_timeout,
                                      std::shared_ptr<SessionFigures> figures = nullptr);

// One flow's replies from the local server back to the Edge. Ends after `idle_timeout` without a
// datagram from the server, on a receive error, on an empty datagram from the server, or when the
// connection refuses a frame; then removes the flow's entry from `sessions`. Replies larger than
// MAX_UDP_PAYLOAD are dropped one by one. The flow counts in `counters` (when given) while it runs.
asio::awaitable<void> relay_session_replies(std::shared_ptr<asio::ip::udp::socket> socket,
                                            std::shared_ptr<quic::Connection> connection,
                                            std::shared_ptr<UdpSessionMap> sessions, UdpFlowKey key,
                                            std::chrono::milliseconds idle_timeout = UDP_SESSION_IDLE_TIMEOUT,
                                            std::shared_ptr<TunnelCounters> counters = nullptr);

}  // namespace velmora::agent
