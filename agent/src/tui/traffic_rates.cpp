/*
 * Keeps recent counter samples per tunnel and divides their growth by the time between the oldest
 * and newest.
 */
#include "tui/traffic_rates.hpp"

namespace velmora::agent::tui {

TrafficRate TrafficRates::sample(std::uint32_t tunnel_id, std::uint64_t to_local, std::uint64_t to_edge,
                                 Clock::time_point now) {
  auto& points = points_[tunnel_id];
  // Clearing also keeps the unsigned subtractions below from wrapping.
  if (!points.empty() && (to_local < points.back().to_local || to_edge < points.back().to_edge)) points.clear();
  points.push_back(Point{now, to_local, to_edge});
  // Keep one point at or before the window's start, so the rate spans the whole window.
  while (points.size() > 2 && points[1].at <= now - RATE_WINDOW) points.pop_front();
  const Point& first = points.front();
  const auto span = std::chrono::duration<double>(now - first.at).count();
  // A first sample, or two at the same instant, gives zero instead of dividing by zero.
  if (points.size() < 2 || span <= 0) return {};
  // Growth of 3000 bytes over 3 seconds gives 1000.
  return TrafficRate{static_cast<double>(to_local - first.to_local) / span,
                     static_cast<double>(to_edge - first.to_edge) / span};
}

void TrafficRates::forget_older_than(Clock::time_point before) {
  for (auto it = points_.begin(); it != points_.end();) {
    it = it->second.empty() || it->second.back().at < before ? points_.erase(it) : std::next(it);
  }
}

}  // namespace velmora::agent::tui
