// One QUIC connection (client or server side): streams, datagrams and its end.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/quic/stream.hpp"

namespace velmora::quic {

namespace detail {
class ConnectionCore;
struct CoreAccess;
}

// Counters of one connection, for tests and diagnostics.
struct ConnectionStats {
  std::size_t datagram_send_queue_bytes = 0;     // queued, not yet sent
  std::size_t datagram_receive_queue_bytes = 0;  // received, not yet taken
  std::uint64_t datagrams_dropped_sending = 0;   // pushed out of the full send queue or too large
  std::uint64_t datagrams_dropped_receiving = 0; // pushed out of the full receive queue
  std::size_t stream_buffer_bytes = 0;           // bytes held in stream send and receive buffers
  std::uint64_t packets_lost = 0;                // packets with stream or datagram frames declared lost
  std::uint64_t smoothed_rtt_us = 0;             // ngtcp2's smoothed round-trip time
};

// Shared by reference count (streams hold their connection too); dropping the last handle closes
// the connection with application code 0. All operations are safe from any thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(std::shared_ptr<detail::ConnectionCore> core);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a bidirectional stream, waiting while the peer's stream limit is reached.
  asio::awaitable<Result<std::shared_ptr<Stream>>> open_bidi_stream();

  // Waits for the next bidirectional stream the peer opens.
  asio::awaitable<Result<std::shared_ptr<Stream>>> accept_bidi_stream();

  // Queues one datagram; never waits. When the send queue is full the oldest queued datagrams are
  // dropped. Fails (and drops only this datagram) when the peer takes no datagrams, the datagram
  // is larger than `max_datagram_size()`, or the connection has ended.
  Result<void> send_datagram(std::span<const std::uint8_t> data);

  // Waits for the next received datagram.
  asio::awaitable<Result<std::vector<std::uint8_t>>> receive_datagram();

  // Waits for the next received datagram and copies it into `buffer` (a longer datagram is cut
  // to the buffer's size); gives the datagram's full length. Allocates nothing.
  asio::awaitable<Result<std::size_t>> receive_datagram_into(std::span<std::uint8_t> buffer);

  // Largest datagram payload that fits in a packet on the current path and that the peer accepts;
  // 0 before the handshake, when the peer takes no datagrams, or after the end.
  std::size_t max_datagram_size() const;

  // Closes the connection now with an application error code and reason; pending and later
  // operations fail with "connection closed".
  void close(std::uint64_t code = 0, std::string_view reason = {});

  // Waits until the connection has ended and gives the error that ended it.
  asio::awaitable<Error> wait_closed();

  // The error that ended the connection, once it has ended.
  std::optional<Error> close_error() const;

  // The peer's address.
  asio::ip::udp::endpoint remote_endpoint() const;

  // Client role: the Edge's leaf certificate (DER) as it came in the handshake; empty on the
  // server role. Fixed once the connection is established.
  const std::vector<std::uint8_t>& peer_certificate() const;

  // The queue figures now; `packets_lost` and `smoothed_rtt_us` as of the last `sample_stats`,
  // because only the connection's strand may ask ngtcp2 for them.
  ConnectionStats stats() const;

  // Every figure, read on the connection's strand. Costs one strand hop and a look at each open
  // stream, nothing on the packet path.
  asio::awaitable<ConnectionStats> sample_stats();

 private:
  friend struct detail::CoreAccess;
  std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace velmora::quic
