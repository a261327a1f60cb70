// The traffic of the last seconds per tunnel, as bytes per second each way, from the byte
// counters the relays keep (the same ones the metrics page shows). The interface samples them at
// every frame; a rate is the growth across the samples of the last RATE_WINDOW.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>

namespace velmora::agent::tui {

// How far back the shown rate looks.
inline constexpr std::chrono::seconds RATE_WINDOW{3};

struct TrafficRate {
  double to_local = 0;  // bytes per second toward the game server
  double to_edge = 0;   // bytes per second toward the players
};

class TrafficRates {
 public:
  using Clock = std::chrono::steady_clock;

  // Records the counters of `tunnel_id` at `now` and gives the rate across the samples of the
  // last RATE_WINDOW (zero until there are two). A counter smaller than before (the tunnel was
  // replaced) starts the tunnel over.
  TrafficRate sample(std::uint32_t tunnel_id, std::uint64_t to_local, std::uint64_t to_edge, Clock::time_point now);

  // Forgets tunnels not sampled since `before`, so that removed tunnels do not pile up.
  void forget_older_than(Clock::time_point before);

 private:
  struct Point {
    Clock::time_point at;
    std::uint64_t to_local;
    std::uint64_t to_edge;
  };
  std::map<std::uint32_t, std::deque<Point>> points_;
};

}  // namespace velmora::agent::tui
