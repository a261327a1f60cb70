#include "text/tunnel_listing.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "text/display_text.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {

constexpr std::string_view NO_TUNNELS_MESSAGE = "No tunnels configured";
constexpr std::string_view LONG_LIST_HEAD = "{} tunnels, the first {} of them:";
constexpr std::string_view LONG_LIST_TAIL = "  ... and {} more (the interface and `status` show them all)";

std::uint16_t default_port(protocol::GameProtocol protocol) {
  return protocol == protocol::GameProtocol::MinecraftBedrock ? DEFAULT_BEDROCK_PORT : DEFAULT_JAVA_PORT;
}

}  // namespace

std::string_view protocol_label(protocol::GameProtocol protocol) {
  switch (protocol) {
    case protocol::GameProtocol::MinecraftJava: return "Java";
    case protocol::GameProtocol::MinecraftBedrock: return "Bedrock";
  }
  return "?";
}

std::string public_address_text(const protocol::AgentTunnelAssignment& tunnel) {
  if (tunnel.public_port == default_port(tunnel.protocol)) return tunnel.public_host;
  return fmt::format("{}:{}", tunnel.public_host, tunnel.public_port);
}

std::string tunnel_route_text(const protocol::AgentTunnelAssignment& tunnel, const asio::ip::address& local_host) {
  return fmt::format("{} -> {}", public_address_text(tunnel), socket_address_text(local_host, tunnel.local_port));
}

std::string tunnel_line(const protocol::AgentTunnelAssignment& tunnel, const asio::ip::address& local_host) {
  return fmt::format("  {:<7}  {}", protocol_label(tunnel.protocol), tunnel_route_text(tunnel, local_host));
}

void log_tunnel_table(std::span<const protocol::AgentTunnelAssignment> tunnels, const asio::ip::address& local_host) {
  if (tunnels.empty()) {
    log::info(log::targets::tunnels, NO_TUNNELS_MESSAGE);
    return;
  }
  const std::size_t shown = std::min(tunnels.size(), TUNNEL_LISTING_ROWS);
  if (shown < tunnels.size()) log::info(log::targets::tunnels, fmt::format(LONG_LIST_HEAD, tunnels.size(), shown));
  for (const auto& tunnel : tunnels.first(shown)) log::info(log::targets::tunnels, tunnel_line(tunnel, local_host));
  if (shown < tunnels.size()) log::info(log::targets::tunnels, fmt::format(LONG_LIST_TAIL, tunnels.size() - shown));
}

}  // namespace velmora::agent
