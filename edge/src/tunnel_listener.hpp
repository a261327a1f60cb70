// Where a tunnel's players arrive on the Edge: a TCP listener for Java tunnels, a UDP socket for
// Bedrock tunnels.
#pragma once

#include <asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <span>

#include "edge_config.hpp"
#include "velmora/base/error.hpp"

namespace velmora::edge {

class LocalEdge;

class TunnelListener {
 public:
  virtual ~TunnelListener() = default;
  // The tunnel as configured, with the player port actually bound.
  virtual EdgeTunnel tunnel() const = 0;
  // Takes a changed assignment (public address, PROXY flag) without re-binding.
  virtual void update(const protocol::AgentTunnelAssignment& assignment) = 0;
  // Stops taking players; players already relayed carry on until they end.
  virtual void stop() = 0;
  // A reply from the agent for the Bedrock player of `session_id`; Java listeners ignore it.
  virtual void deliver(std::uint32_t session_id, std::span<const std::uint8_t> payload) = 0;
};

// Binds the tunnel's player address and starts taking players for `edge`.
Result<std::shared_ptr<TunnelListener>> open_java_listener(const std::shared_ptr<LocalEdge>& edge, const EdgeTunnel& tunnel);
Result<std::shared_ptr<TunnelListener>> open_bedrock_listener(const std::shared_ptr<LocalEdge>& edge,
                                                              const EdgeTunnel& tunnel);

}  // namespace velmora::edge
