// Conversions of option values that have a fixed shape.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "velmora/quic/settings.hpp"

namespace velmora::agent {

// A port number: decimal digits with an optional leading "+", 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// An IP address literal: four dotted decimal octets (no leading zeros), or an IPv6 address
// without brackets and without a zone. Host names are not addresses.
std::optional<asio::ip::address> parse_ip_literal(std::string_view text);

// An IP address literal and a port: "127.0.0.1:9477", "[::1]:9477". Host names are not addresses.
std::optional<asio::ip::tcp::endpoint> parse_tcp_socket_address(std::string_view text);

// A congestion controller by its name: "cubic", "bbr" or "bbr2".
std::optional<quic::Congestion> parse_congestion(std::string_view text);

}  // namespace velmora::agent
