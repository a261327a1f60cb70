// What a connection needs from the endpoint it runs on, seen from the connection: the strand,
// the socket to send through, and the routing of the connection IDs it answers to. The endpoint
// implements it; the connection knows nothing else of it.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "pending_op.hpp"

namespace velmora::quic::detail {

class ConnectionCore;

// A connection ID as a hashable value.
struct CidKey {
  std::uint8_t len = 0;
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};

  static CidKey of(const std::uint8_t* data, std::size_t length);
  static CidKey of(const ngtcp2_cid& cid) { return of(cid.data, cid.datalen); }
  friend bool operator==(const CidKey&, const CidKey&) = default;
};

struct CidKeyHash {
  std::size_t operator()(const CidKey& key) const noexcept;
};

// Length of the connection IDs our server role issues.
inline constexpr std::size_t SERVER_CID_LEN = 16;
// Length of the destination connection ID a client picks for its first Initial packet: at least 8
// bytes (RFC 9000, section 7.2), and more than our server role issues so that the Initial keys
// derive from an ID nobody else chose.
inline constexpr std::size_t CLIENT_INITIAL_DCID_LEN = 18;
// Largest UDP payload we receive: each receive slot holds this much, and the transport parameters
// tell the peer not to send more (a larger packet would be cut).
inline constexpr std::size_t MAX_RECEIVED_PACKET = 2048;

class ConnectionHost {
 public:
  virtual Strand& strand() = 0;
  virtual const ngtcp2_addr& local_addr() const = 0;
  // Sends `data`, a run of packets of `segment` bytes each (the last may be shorter), to
  // `remote`. Gives the bytes handed over; fewer than data.size() when the socket is full (the
  // caller keeps the rest and waits with `wait_writable`).
  virtual std::size_t send(const ngtcp2_addr& remote, std::span<const std::uint8_t> data, std::size_t segment) = 0;
  // Calls `fn` on the strand once the socket can take more.
  virtual void wait_writable(std::function<void()> fn) = 0;

  // Server role: packets for `key` go to `connection` from now on, or no longer.
  virtual void add_route(const CidKey& key, std::shared_ptr<ConnectionCore> connection) = 0;
  virtual void remove_route(const CidKey& key) = 0;
  // Server role: the handshake completed, the connection waits to be accepted.
  virtual void on_established(std::shared_ptr<ConnectionCore> connection) = 0;
  // The connection has ended: forget it everywhere.
  virtual void detach(ConnectionCore* connection) = 0;

 protected:
  ~ConnectionHost() = default;
};

}  // namespace velmora::quic::detail
