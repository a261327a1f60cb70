// The reconnect delay of the Edge session: 500ms after a connection that ended, doubling after
// each failed attempt up to 15s, without jitter. Connections that end soon after their auth again and
// again (two agents sharing one token push each other out) count as failed attempts from the
// second one in a row.
#pragma once

#include <algorithm>
#include <chrono>

namespace velmora::agent {

// First reconnect delay, and the delay after a connection that ended without error.
inline constexpr std::chrono::milliseconds INITIAL_BACKOFF{500};
// Cap of the doubling delay.
inline constexpr std::chrono::milliseconds MAX_BACKOFF{15'000};

// A connection that ends within this time of a successful auth ended too soon to count as a good one.
inline constexpr std::chrono::milliseconds QUICK_END{5'000};
// Quick ends in a row from which each counts as a failed attempt. One alone is an ordinary end: an
// Edge that restarts, or revokes a moment after the connect, gets the quick first reconnect.
inline constexpr int QUICK_ENDS_AS_FAILURE = 2;

// The delay that follows `delay`.
constexpr std::chrono::milliseconds next_backoff(std::chrono::milliseconds delay) {
  return std::min(delay * 2, MAX_BACKOFF);
}

}  // namespace velmora::agent
