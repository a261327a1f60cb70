// The UDP flows of one Edge connection: (tunnel_id, session_id) to the flow's local socket.
#pragma once

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "lib/tunnel_counters.hpp"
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

// One flow: its socket toward the local server and its tunnel's counters (none without figures),
// found with the socket so that a datagram costs no second lookup.
struct UdpFlow {
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::shared_ptr<TunnelCounters> counters;
};

using UdpSessionMap = ShardedMap<UdpFlowKey, UdpFlow, UdpFlowKeyHash>;

}  // namespace velmora::agent
