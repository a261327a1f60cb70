// What the connection keeps for one stream. Strand only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "chunk_queue.hpp"
#include "pending_op.hpp"

namespace velmora::quic::detail {

struct StreamState {
  StreamState(std::int64_t stream_id, ChunkPool& pool) : id(stream_id), recv(pool), send(pool) {}

  const std::int64_t id;

  // Receive half: bytes in order, not yet read by the application.
  ChunkQueue recv;
  bool fin_received = false;              // the peer's FIN arrived (all bytes are in `recv`)
  bool read_to_end = false;               // the application saw the end
  bool read_stopped = false;              // we sent STOP_SENDING
  std::optional<std::uint64_t> reset_by_peer;  // RESET_STREAM code
  Pending<std::size_t> reader;            // a parked read_some
  std::span<std::uint8_t> read_buffer;    // its buffer

  // Send half: [send.begin(), sent) handed to ngtcp2 and not yet acknowledged; [sent, end) unsent.
  ChunkQueue send;
  std::uint64_t sent = 0;
  bool fin_queued = false;                // finish() was called
  bool fin_sent = false;                  // ngtcp2 took the FIN
  bool write_closed = false;              // reset by us, or stopped by the peer
  bool stopped_by_peer = false;           // the peer sent STOP_SENDING (ngtcp2 does not tell the code)
  bool flow_blocked = false;              // out of stream credit until MAX_STREAM_DATA
  bool in_send_ring = false;
  Pending<void> writer;                   // a parked write_all
  std::span<const std::uint8_t> write_rest;  // what it still has to queue
  bool write_more_follows = false;        // its hint: it may wait for the next write

  bool transport_closed = false;          // ngtcp2 forgot the stream
  bool handle_dropped = false;

  bool has_unsent() const { return send.end() > sent; }
  bool wants_to_send() const { return !write_closed && (has_unsent() || (fin_queued && !fin_sent)); }
};

}  // namespace velmora::quic::detail
