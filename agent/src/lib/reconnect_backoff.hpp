// The reconnect delay of the Edge session: 500ms after a connection that ended, doubling after
// each failed attempt up to 15s, without jitter.
#pragma once

#include <algorithm>
#include <chrono>

namespace velmora::agent {

// First reconnect delay, and the delay after a connection that ended without error.
inline constexpr std::chrono::milliseconds INITIAL_BACKOFF{500};
// Cap of the doubling delay.
inline constexpr std::chrono::milliseconds MAX_BACKOFF{15'000};

// The delay that follows `delay`.
constexpr std::chrono::milliseconds next_backoff(std::chrono::milliseconds delay) {
  return std::min(delay * 2, MAX_BACKOFF);
}

}  // namespace velmora::agent
