// The wall clock as the control frames carry it.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmora {

// Milliseconds since the Unix epoch of `now`; 0 when it lies before the epoch.
inline std::uint64_t unix_time_ms(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Round trip of a pong that carries `sent_ms`, measured at `now_ms`; 0 when `sent_ms` is later.
constexpr std::uint64_t round_trip_ms(std::uint64_t sent_ms, std::uint64_t now_ms) {
  return sent_ms > now_ms ? 0 : now_ms - sent_ms;
}

}  // namespace velmora
