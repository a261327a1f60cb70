// The bytes the Edge puts at the start of every player stream: magic "YP", tunnel id, the
// player's address and the PROXY v2 flag. The agent only ever reads this header, so its writer
// lives with the Edge.
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <vector>

namespace velmora::edge {

// 14 bytes for an IPv4 player, 26 for IPv6; an IPv4-mapped IPv6 address is written as IPv4.
std::vector<std::uint8_t> encode_stream_header(std::uint32_t tunnel_id, const asio::ip::tcp::endpoint& player,
                                               bool proxy_v2);

}  // namespace velmora::edge
