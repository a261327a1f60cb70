// The tunnel assignments of one Edge connection, by tunnel id. Written only by the session; read by
// the relays (lookups by id) and the probe task (walks). Shared by reference count.
#pragma once

#include <cstdint>
#include <memory>

#include "velmora/base/sharded_map.hpp"
#include "velmora/protocol/control_frame.hpp"

namespace velmora::agent {

using TunnelTable = ShardedMap<std::uint32_t, protocol::AgentTunnelAssignment>;

// A new, empty table with the default shard count.
inline std::shared_ptr<TunnelTable> make_tunnel_table() { return std::make_shared<TunnelTable>(); }

}  // namespace velmora::agent
