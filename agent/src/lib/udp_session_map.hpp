// The UDP flows of one Edge connection: (tunnel_id, session_id) to the flow's local socket.
#pragma once

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "velmora/base/sharded_map.hpp"

namespace velmora::agent {

struct UdpFlowKey {
  std::uint32_t tunnel_id = 0;
  std::uint32_t session_id = 0;
  friend bool operator==(const UdpFlowKey&, const UdpFlowKey&) = default;
};

struct UdpFlowKeyHash {
  std::size_t operator()(const UdpFlowKey& key) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{key.tunnel_id} << 32) | key.session_id);
  }
};

using UdpSessionMap = ShardedMap<UdpFlowKey, std::shared_ptr<asio::ip::udp::socket>, UdpFlowKeyHash>;

}  // namespace velmora::agent
