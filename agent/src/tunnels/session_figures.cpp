/*
 * Keeps the Edge facts and the tunnel map behind one mutex; the counters are handed out as shared
 * pointers, so relays update them without it.
 */
#include "tunnels/session_figures.hpp"

namespace velmora::agent {

std::shared_ptr<TunnelCounters> SessionFigures::tunnel(std::uint32_t tunnel_id) {
  std::lock_guard lock(mutex_);
  auto& counters = tunnels_[tunnel_id];
  // A new id starts as a null pointer, filled under the same lock, so two first callers share one
  // object.
  if (!counters) counters = std::make_shared<TunnelCounters>();
  return counters;
}

std::shared_ptr<const TunnelCounters> SessionFigures::find(std::uint32_t tunnel_id) const {
  std::lock_guard lock(mutex_);
  auto it = tunnels_.find(tunnel_id);
  if (it == tunnels_.end()) return nullptr;
  return it->second;
}

void SessionFigures::connected(ConnectionSampler sample, std::string edge_addr,
                               asio::ip::address local_host, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  edge_.connected = true;
  edge_.edge_addr = std::move(edge_addr);
  edge_.since = now;
  edge_.local_host = local_host;
  edge_.sample_connection = std::move(sample);
}

void SessionFigures::disconnected(std::uint64_t packets_lost) {
  std::lock_guard lock(mutex_);
  // A repeated call must not add the same losses twice.
  if (!edge_.connected) return;
  edge_.connected = false;
  edge_.edge_addr.clear();
  edge_.packets_lost_before += packets_lost;
  edge_.sample_connection = nullptr;
}

void SessionFigures::count_reconnect() {
  std::lock_guard lock(mutex_);
  ++edge_.reconnects;
}

EdgeFigures SessionFigures::edge() const {
  std::lock_guard lock(mutex_);
  // Returning a copy lets the caller await the sampler after the mutex is released.
  return edge_;
}

}  // namespace velmora::agent
