#include "stream_header_writer.hpp"

namespace velmora::edge {

std::vector<std::uint8_t> encode_stream_header(std::uint32_t tunnel_id, const asio::ip::tcp::endpoint& player,
                                               bool proxy_v2) {
  asio::ip::address address = player.address();
  // A dual-stack listener reports IPv4 players as ::ffff:a.b.c.d; the agent and the game server
  // expect to see them as the IPv4 players they are.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::vector<std::uint8_t> out;
  out.reserve(26);
  out.push_back(0x59);
  out.push_back(0x50);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(tunnel_id >> shift));
  if (address.is_v4()) {
    out.push_back(4);
    auto bytes = address.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    out.push_back(6);
    auto bytes = address.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.push_back(static_cast<std::uint8_t>(player.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(player.port()));
  out.push_back(proxy_v2 ? 0x01 : 0x00);
  return out;
}

}  // namespace velmora::edge
