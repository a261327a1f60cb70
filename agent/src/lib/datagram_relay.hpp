// The datagram task and the per-flow reply tasks: player UDP datagrams that the Edge carries as
// QUIC datagrams, each (tunnel_id, session_id) flow with its own UDP socket toward the local server.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "lib/tunnel_table.hpp"
#include "lib/udp_session_map.hpp"
#include "velmora/quic/connection.hpp"

namespace velmora::agent {

// Longest wait for a datagram from the local server before a flow ends.
inline constexpr std::chrono::seconds UDP_SESSION_IDLE_TIMEOUT{60};
// Receive buffer of each flow, in bytes.
inline constexpr std::size_t UDP_RECV_BUFFER_SIZE = 1500;

// Handles datagrams one after another, in arrival order, until the connection stops delivering
// them. Every failure costs one datagram; flows outlive this task.
asio::awaitable<void> relay_datagrams(std::shared_ptr<quic::Connection> connection, std::shared_ptr<TunnelTable> tunnels,
                                      std::shared_ptr<UdpSessionMap> sessions, asio::ip::address local_host);

// One flow's replies from the local server back to the Edge; ends after the idle timeout, on a
// receive error, an empty datagram, or a frame the connection will not take, and then removes the
// flow from `sessions`.
asio::awaitable<void> relay_session_replies(std::shared_ptr<asio::ip::udp::socket> socket,
                                            std::shared_ptr<quic::Connection> connection,
                                            std::shared_ptr<UdpSessionMap> sessions, UdpFlowKey key);

}  // namespace velmora::agent
