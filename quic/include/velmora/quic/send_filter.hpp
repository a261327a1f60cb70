// A lossy link for tests: a filter on the packets an endpoint sends.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "velmora/quic/endpoint.hpp"

namespace velmora::quic {

// Decides, for each outgoing UDP packet, whether it is sent (true) or silently lost (false).
using SendFilter = std::function<bool(std::span<const std::uint8_t> packet)>;

// Installs (or, with an empty filter, removes) a filter on every packet `endpoint` sends. Safe
// from any thread.
void set_send_filter(Endpoint& endpoint, SendFilter filter);

// A SendFilter that drops each packet with probability `loss_rate`, from a seeded generator so
// that a lossy run repeats exactly.
SendFilter random_loss_filter(double loss_rate, std::uint64_t seed);

}  // namespace velmora::quic
