// The UDP flows of one Edge connection: (tunnel_id, session_id) to the flow's local socket, at most
// a fixed number of them, in the order they were last used.
#pragma once

#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tunnels/tunnel_counters.hpp"

namespace velmora::agent {

// Most flows one connection keeps. A Bedrock server has tens of players; every flow holds a socket.
inline constexpr std::size_t MAX_UDP_FLOWS = 4096;
// Descriptors kept free of UDP flows, so that TCP players, probes and a reconnect always find one.
inline constexpr std::uint64_t DESCRIPTOR_RESERVE = 512;
// Fewest flows allowed even under a tiny descriptor limit.
inline constexpr std::size_t MIN_UDP_FLOWS = 16;

// What a soft descriptor limit of `descriptor_limit` leaves beyond `reserve`, never below
// MIN_UDP_FLOWS.
std::size_t descriptors_beyond(std::uint64_t descriptor_limit, std::uint64_t reserve);

// The flow cap under a soft descriptor limit of `descriptor_limit`: MAX_UDP_FLOWS, less when the
// limit leaves fewer than that beyond DESCRIPTOR_RESERVE, never below MIN_UDP_FLOWS.
std::size_t udp_flow_cap(std::uint64_t descriptor_limit);

struct UdpFlowKey {
  std::uint32_t tunnel_id = 0;
  std::uint32_t session_id = 0;
  friend bool operator==(const UdpFlowKey&, const UdpFlowKey&) = default;
};

struct UdpFlowKeyHash {
  std::size_t operator()(const UdpFlowKey& key) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{key.tunnel_id} << 32) | key.session_id);
  }
};

// One flow: its socket toward the local server and its tunnel's counters (none without figures),
// found with the socket so that a datagram costs no second lookup.
struct UdpFlow {
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::shared_ptr<TunnelCounters> counters;
};

// Written by the datagram task and its flows on their one strand; the lock is for readers elsewhere
// (tests, figures), so it is never contended on the relay path.
class UdpFlowMap {
 public:
  using Socket = std::shared_ptr<asio::ip::udp::socket>;

  explicit UdpFlowMap(std::size_t capacity = MAX_UDP_FLOWS);

  // The flow, now the most recently used one; none when there is no such flow.
  std::optional<UdpFlow> use(const UdpFlowKey& key);
  // Adds a flow as the most recently used one. When that makes one too many, the least recently
  // used flow is removed and its socket given back, for the caller to close.
  Socket insert(const UdpFlowKey& key, UdpFlow flow);
  // Removes the flow's entry if it still holds `socket`: a flow that was pushed out, and whose key
  // came back with a new socket since, leaves the new entry alone.
  void erase(const UdpFlowKey& key, const Socket& socket);
  // Removes every flow and gives their sockets.
  std::vector<Socket> take_all();

  bool contains(const UdpFlowKey& key) const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  std::size_t capacity() const { return capacity_; }

 private:
  using Order = std::list<std::pair<UdpFlowKey, UdpFlow>>;  // most recently used first

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<UdpFlowKey, Order::iterator, UdpFlowKeyHash> index_;
};

}  // namespace velmora::agent
