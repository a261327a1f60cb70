// The PROXY protocol version 2 header that tells a local TCP server the player's real address.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::protocol {

// Length of the header when both addresses are IPv4, and otherwise.
inline constexpr std::size_t PROXY_V2_HEADER_LEN_V4 = 28;
inline constexpr std::size_t PROXY_V2_HEADER_LEN_V6 = 52;

// The binary PROXY v2 header, command PROXY over a stream transport, without extensions: the IPv4
// form when both addresses are IPv4, else the IPv6 form with any IPv4 address written IPv4-mapped.
// `src` is the player, `dst` the local server the relay connected to.
std::vector<std::uint8_t> encode_proxy_v2_tcp_header(const asio::ip::tcp::endpoint& src,
                                                     const asio::ip::tcp::endpoint& dst);

}  // namespace velmora::protocol
