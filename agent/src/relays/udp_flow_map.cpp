/*
 * Keeps UDP flows in order of last use up to a fixed capacity, and derives relay caps from the
 * descriptor limit. order_ runs from the latest use to the oldest and index_ maps each key to its
 * list node, so both change together under the mutex. Sockets displaced by insert() or emptied out
 * by take_all() are returned to the caller.
 */
#include "relays/udp_flow_map.hpp"

#include <algorithm>
#include <limits>

namespace velmora::agent {

std::size_t descriptors_beyond(std::uint64_t descriptor_limit, std::uint64_t reserve) {
  // Checked before the subtraction, which would wrap around: a limit of 50 with a reserve of 64
  // gives MIN_UDP_FLOWS.
  if (descriptor_limit <= reserve + MIN_UDP_FLOWS) return MIN_UDP_FLOWS;
  return static_cast<std::size_t>(std::min<std::uint64_t>(std::numeric_limits<std::size_t>::max(), descriptor_limit - reserve));
}

std::size_t udp_flow_cap(std::uint64_t descriptor_limit) {
  return std::min(MAX_UDP_FLOWS, descriptors_beyond(descriptor_limit, DESCRIPTOR_RESERVE));
}

// At least 1, or insert() would evict the flow it had just added.
UdpFlowMap::UdpFlowMap(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::optional<UdpFlow> UdpFlowMap::use(const UdpFlowKey& key) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  // Splicing moves the node without invalidating its iterator, so index_ needs no update.
  order_.splice(order_.begin(), order_, found->second);
  return found->second->second;
}

UdpFlowMap::Socket UdpFlowMap::insert(const UdpFlowKey& key, UdpFlow flow) {
  std::lock_guard lock(mutex_);
  Socket evicted;
  // Replacing a key leaves the size unchanged, so the eviction below cannot also happen and one
  // returned socket is enough.
  if (auto found = index_.find(key); found != index_.end()) {
    evicted = std::move(found->second->second.socket);
    order_.erase(found->second);
    index_.erase(found);
  }
  order_.emplace_front(key, std::move(flow));
  index_[key] = order_.begin();
  if (order_.size() > capacity_) {
    auto& [oldest_key, oldest] = order_.back();
    evicted = std::move(oldest.socket);
    // Erased before pop_back(), since oldest_key refers into that node.
    index_.erase(oldest_key);
    order_.pop_back();
  }
  return evicted;
}

void UdpFlowMap::erase(const UdpFlowKey& key, const Socket& socket) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(key);
  // A flow that ends late must not remove a newer one stored under the same key.
  if (found == index_.end() || found->second->second.socket != socket) return;
  order_.erase(found->second);
  index_.erase(found);
}

std::vector<UdpFlowMap::Socket> UdpFlowMap::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<Socket> sockets;
  sockets.reserve(order_.size());
  for (auto& [key, flow] : order_) sockets.push_back(std::move(flow.socket));
  order_.clear();
  index_.clear();
  return sockets;
}

bool UdpFlowMap::contains(const UdpFlowKey& key) const {
  std::lock_guard lock(mutex_);
  return index_.contains(key);
}

std::size_t UdpFlowMap::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace velmora::agent
