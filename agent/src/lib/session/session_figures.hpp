// The live figures of a session for the front ends (the metrics endpoint, the interface): the
// Edge connection's facts and one `TunnelCounters` per tunnel id. They live as long as the status
// channel that carries them, across reconnects, so counters only ever grow.
#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/session/tunnel_counters.hpp"
#include "velmora/quic/connection.hpp"

namespace velmora::agent {

// The Edge connection as the figures know it.
struct EdgeFigures {
  bool connected = false;                              // authenticated now
  std::string edge_addr;                               // "203.0.113.7:7000", while connected
  std::chrono::system_clock::time_point since;         // when the current connection authenticated
  std::uint64_t reconnects = 0;                        // attempts after the first
  std::uint64_t packets_lost_before = 0;               // lost on earlier connections
  asio::ip::address local_host;                        // where the local servers listen
  std::weak_ptr<quic::Connection> connection;          // the current connection, while connected
};

class SessionFigures {
 public:
  // The counters of `tunnel_id`, made on first use. Takes a lock: call once per relay or flow.
  std::shared_ptr<TunnelCounters> tunnel(std::uint32_t tunnel_id);
  // The counters of `tunnel_id` if any relay or probe has used them.
  std::shared_ptr<const TunnelCounters> find(std::uint32_t tunnel_id) const;

  // The session authenticated on `connection`.
  void connected(const std::shared_ptr<quic::Connection>& connection, std::string edge_addr,
                 asio::ip::address local_host, std::chrono::system_clock::time_point now);
  // The connection ended; `packets_lost` is its last loss count.
  void disconnected(std::uint64_t packets_lost);
  // A new attempt follows an ended or failed one.
  void count_reconnect();

  EdgeFigures edge() const;

 private:
  mutable std::mutex mutex_;
  EdgeFigures edge_;
  std::map<std::uint32_t, std::shared_ptr<TunnelCounters>> tunnels_;
};

}  // namespace velmora::agent
