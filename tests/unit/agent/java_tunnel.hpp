// A Java tunnel as the Edge assigns it, for tests that need one or a few.
#pragma once

#include <cstdint>

#include "velmora/protocol/control_frame.hpp"

namespace velmora::test {

inline protocol::AgentTunnelAssignment java_tunnel(std::uint32_t id, std::uint16_t local_port = 25565,
                                                   bool proxy_protocol = false) {
  return {id, protocol::GameProtocol::MinecraftJava, local_port, "play.example.net", 25565, proxy_protocol};
}

}  // namespace velmora::test
