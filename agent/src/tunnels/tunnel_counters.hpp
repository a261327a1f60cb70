// The live figures of one tunnel: players now, traffic each way, the last probe's result. Relays
// count into them from any thread with relaxed atomic additions, never under a lock; a relay or a
// UDP flow looks its tunnel's counters up once, when it starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace velmora::agent {

// What the last probe of the tunnel's local server said; PortNotAllowed: the tunnel's local port is
// outside `--local-ports`, so it is neither probed nor relayed.
enum class LocalServerState : std::uint8_t { Unknown, Up, Down, PortNotAllowed };

struct TunnelCounters {
  std::atomic<std::int64_t> tcp_players{0};  // TCP relays open now
  std::atomic<std::int64_t> udp_flows{0};    // UDP flows alive now
  std::atomic<std::uint64_t> bytes_to_local{0};
  std::atomic<std::uint64_t> bytes_to_edge{0};
  std::atomic<std::uint64_t> datagrams_to_local{0};
  std::atomic<std::uint64_t> datagrams_to_edge{0};
  std::atomic<LocalServerState> local_server{LocalServerState::Unknown};

  std::int64_t players() const {
    return tcp_players.load(std::memory_order_relaxed) + udp_flows.load(std::memory_order_relaxed);
  }
};

// Adds `n` to a counter that may be absent (a relay started without figures, as in tests).
inline void count(std::atomic<std::uint64_t>* counter, std::uint64_t n) {
  if (counter != nullptr) counter->fetch_add(n, std::memory_order_relaxed);
}

// Counts one player in `gauge` for as long as it lives.
class PlayerPresence {
 public:
  PlayerPresence() = default;
  PlayerPresence(std::shared_ptr<TunnelCounters> counters, std::atomic<std::int64_t> TunnelCounters::*gauge)
      : counters_(std::move(counters)), gauge_(gauge) {
    if (counters_) (counters_.get()->*gauge_).fetch_add(1, std::memory_order_relaxed);
  }
  PlayerPresence(PlayerPresence&& other) noexcept
      : counters_(std::move(other.counters_)), gauge_(other.gauge_) {}
  PlayerPresence& operator=(PlayerPresence&&) = delete;
  PlayerPresence(const PlayerPresence&) = delete;
  ~PlayerPresence() {
    if (counters_) (counters_.get()->*gauge_).fetch_sub(1, std::memory_order_relaxed);
  }

  TunnelCounters* counters() const { return counters_.get(); }

 private:
  std::shared_ptr<TunnelCounters> counters_;
  std::atomic<std::int64_t> TunnelCounters::*gauge_ = nullptr;
};

}  // namespace velmora::agent
