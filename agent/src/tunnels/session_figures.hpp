// The live figures of a session for the front ends (the metrics endpoint, the interface): the
// Edge connection's facts and one `TunnelCounters` per tunnel id. They live as long as the status
// channel that carries them, across reconnects, so counters only ever grow.
#pragma once

#include <asio/ip/address.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tunnels/tunnel_counters.hpp"
#include "velmora/quic/connection.hpp"

namespace velmora::agent {

// Reads the current connection's figures (on its own strand); none once the connection has gone.
using ConnectionSampler = std::function<asio::awaitable<std::optional<quic::ConnectionStats>>()>;

// A sampler that holds `connection` weakly, so that the figures never keep a connection alive.
template <class Connection>
ConnectionSampler sampler_of(const std::shared_ptr<Connection>& connection) {
  return [weak = std::weak_ptr<Connection>(connection)] {
    return [](std::weak_ptr<Connection> held) -> asio::awaitable<std::optional<quic::ConnectionStats>> {
      auto alive = held.lock();
      if (!alive) co_return std::nullopt;
      co_return co_await alive->sample_stats();
    }(weak);
  };
}

// The Edge connection as the figures know it.
struct EdgeFigures {
  bool connected = false;                              // authenticated now
  std::string edge_addr;                               // "203.0.113.7:7000", while connected
  std::chrono::system_clock::time_point since;         // when the current connection authenticated
  std::uint64_t reconnects = 0;                        // attempts after the first
  std::uint64_t packets_lost_before = 0;               // lost on earlier connections
  asio::ip::address local_host;                        // where the local servers listen
  ConnectionSampler sample_connection;                 // the current connection's figures, while connected
};

class SessionFigures {
 public:
  // The counters of `tunnel_id`, made on first use. Takes a lock: call once per relay or flow.
  std::shared_ptr<TunnelCounters> tunnel(std::uint32_t tunnel_id);
  // The counters of `tunnel_id` if any relay or probe has used them.
  std::shared_ptr<const TunnelCounters> find(std::uint32_t tunnel_id) const;

  // The session authenticated on the connection that `sample` reads.
  void connected(ConnectionSampler sample, std::string edge_addr,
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
