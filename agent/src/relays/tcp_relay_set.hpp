// The TCP relays of one Edge connection: how many run, how many more the descriptor limit leaves
// room for, and the way to end them all when the connection ends. A relay whose player has gone
// with the connection would otherwise wait on a local server that never closes, holding its socket
// and counting as a player for ever.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace velmora::agent {

// Descriptors that relays of both kinds together leave to the rest of the process: the socket of
// a reconnect, the probes, the metrics endpoint and its clients, log files.
inline constexpr std::uint64_t PROCESS_DESCRIPTORS = 64;

// The TCP relay cap under a soft descriptor limit of `descriptor_limit`, as for UDP flows: what
// is left beyond DESCRIPTOR_RESERVE, never below MIN_UDP_FLOWS.
std::size_t tcp_relay_cap(std::uint64_t descriptor_limit);
// The cap of TCP relays and UDP flows together: what is left beyond PROCESS_DESCRIPTORS, never
// below MIN_UDP_FLOWS.
std::size_t relay_descriptor_cap(std::uint64_t descriptor_limit);

class TcpRelaySet : public std::enable_shared_from_this<TcpRelaySet> {
 public:
  using Socket = asio::ip::tcp::socket;

  // One admitted relay, from its stream's arrival to its end. Move-only; its end gives the place back.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : set_(std::move(other.set_)), id_(other.id_) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

    // The relay's socket toward the local server, closed on `executor` (the relay's own, where
    // its operations run) when the set is ended; at once when it already was.
    void hold(const asio::any_io_executor& executor, const std::shared_ptr<Socket>& socket);

   private:
    friend class TcpRelaySet;
    Slot(std::shared_ptr<TcpRelaySet> set, std::uint64_t id) : set_(std::move(set)), id_(id) {}
    std::shared_ptr<TcpRelaySet> set_;
    std::uint64_t id_ = 0;
  };

  // At most `capacity` relays at once, and at most `shared_capacity` together with the
  // descriptors `others` says the connection's other relays (its UDP flows) hold now.
  explicit TcpRelaySet(std::size_t capacity = std::numeric_limits<std::size_t>::max(),
                       std::function<std::size_t()> others = {},
                       std::size_t shared_capacity = std::numeric_limits<std::size_t>::max());

  // A place for one more relay; none when the cap is reached or the set has been ended.
  std::optional<Slot> admit();
  // Ends every relay that holds a socket now, and every one that takes one later.
  void end_all();

  std::size_t size() const;
  // The cap of this set alone.
  std::size_t capacity() const { return capacity_; }
  std::size_t shared_capacity() const { return shared_capacity_; }

 private:
  struct Held {
    asio::any_io_executor executor;
    std::weak_ptr<Socket> socket;
  };
  static void close_on(const Held& held);

  const std::size_t capacity_;
  const std::function<std::size_t()> others_;
  const std::size_t shared_capacity_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::size_t admitted_ = 0;
  bool ended_ = false;
  std::unordered_map<std::uint64_t, Held> held_;
};

}  // namespace velmora::agent
