// Loopback ports for tests that need a port before anything binds it: a local server that starts
// later, a port that must refuse connections, an Edge that comes back on the port it had.
#pragma once

#include <cstdint>

namespace velmora::test {

// A port of 127.0.0.1 that nothing holds at the moment of the call (bound once, then released).
// It is drawn at random below the systems' ephemeral ranges (Linux from 32768, Windows from
// 49152), where no socket bound to port 0 and no outgoing connection of a test running beside
// this one can take it before it is used.
std::uint16_t unused_tcp_port();
std::uint16_t unused_udp_port();

}  // namespace velmora::test
