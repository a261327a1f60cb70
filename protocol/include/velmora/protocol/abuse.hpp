// Screening of a local backend's answer for well-known non-game protocols.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "velmora/protocol/types.hpp"

namespace velmora::protocol {

// Names the non-game protocol whose opening bytes these are ("http", "ssh", "tls", "socks5",
// "wireguard") as a `ForbiddenProtocol` error, or nothing when none matches. Looks only at the
// bytes given; keeps no state between calls.
std::optional<GameTrafficError> detect_forbidden_protocol(std::span<const std::uint8_t> bytes);

}  // namespace velmora::protocol
