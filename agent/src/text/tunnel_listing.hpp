// How tunnels are shown to people: the public address text and the tunnel listing in the log.
#pragma once

#include <asio/ip/address.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "velmora/protocol/control_frame.hpp"

namespace velmora::agent {

inline constexpr std::uint16_t DEFAULT_JAVA_PORT = 25565;
inline constexpr std::uint16_t DEFAULT_BEDROCK_PORT = 19132;

// "Java" / "Bedrock".
std::string_view protocol_label(protocol::GameProtocol protocol);

// `public_host` alone when `public_port` is the protocol's default port, else "host:port".
std::string public_address_text(const protocol::AgentTunnelAssignment& tunnel);

// Where a tunnel goes: "play.example.net -> 127.0.0.1:25565".
std::string tunnel_route_text(const protocol::AgentTunnelAssignment& tunnel, const asio::ip::address& local_host);

// One listing line: "  Java     play.example.net -> 127.0.0.1:25565".
std::string tunnel_line(const protocol::AgentTunnelAssignment& tunnel, const asio::ip::address& local_host);

// Most lines the log gives one tunnel list of each kind (its rows, tunnels moved to another local
// port, tunnels refused), about a screen: a longer list is logged as its count and its first rows,
// so that an Edge sending lists of thousands of tunnels cannot flood the log.
inline constexpr std::size_t TUNNEL_LISTING_ROWS = 20;

// Logs the listing at INFO, target velmora_agent::tunnels: one line per tunnel in list order, or
// "No tunnels configured" for an empty list. A list longer than TUNNEL_LISTING_ROWS is logged as
// its count, its first TUNNEL_LISTING_ROWS rows and how many more there are.
void log_tunnel_table(std::span<const protocol::AgentTunnelAssignment> tunnels, const asio::ip::address& local_host);

}  // namespace velmora::agent
