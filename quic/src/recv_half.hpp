// The receive half of a stream: the bytes that arrived in order and were not read yet, how the
// half ended, and the one read parked on it. Strand only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "chunk_queue.hpp"
#include "end_state.hpp"
#include "pending_op.hpp"

namespace velmora::quic::detail {

// The connection's receive flow control as a receive half sees it.
class ReceiveFlow {
 public:
  // The application took `n` bytes of stream `id`: the connection's window moves, and the
  // stream's too while the transport still keeps the stream (`stream_open`).
  virtual void consumed(std::int64_t id, bool stream_open, std::size_t n) = 0;
  // `n` bytes were dropped unread: only the connection's window moves.
  virtual void discarded(std::size_t n) = 0;

 protected:
  ~ReceiveFlow() = default;
};

class RecvHalf {
 public:
  RecvHalf(std::int64_t id, ChunkPool& pool, const EndState& end, ReceiveFlow& flow)
      : id_(id), buffer_(pool), end_(end), flow_(flow) {}
  RecvHalf(const RecvHalf&) = delete;
  RecvHalf& operator=(const RecvHalf&) = delete;

  // Bytes from the peer, in order; `fin` when they are its last.
  void receive(std::span<const std::uint8_t> data, bool fin);
  // The peer reset its send half: what was not read is dropped.
  void reset_by_peer(std::uint64_t code);
  // The transport forgot the stream: a read with nothing left to give fails.
  void transport_closed();

  // Reads at least one byte into `buffer`, or parks until something arrives or the half ends.
  // `self` is this half (kept weakly for the cancellation of a parked read).
  void read(std::span<std::uint8_t> buffer, Pending<std::size_t> pending, std::weak_ptr<RecvHalf> self);
  // Gives up the rest (STOP_SENDING). Says whether the half was still open, and whether the peer
  // has yet to be asked to stop: more may still come.
  struct Stopped {
    bool now = false;
    bool ask_peer = false;
  };
  Stopped stop();

  // Completes a parked read if it can be now (data, the end, an error).
  void pump();

  // The context ends: the parked read goes into `out` uncompleted.
  void take_parked(std::vector<std::shared_ptr<void>>& out);

  std::size_t buffered() const { return buffer_.size(); }
  bool has_reader() const { return reader_ != nullptr; }
  bool is_transport_closed() const { return closed_; }

 private:
  void complete(Result<std::size_t> result);

  const std::int64_t id_;
  ChunkQueue buffer_;
  const EndState& end_;
  ReceiveFlow& flow_;
  bool fin_received_ = false;                  // the peer's FIN arrived (all bytes are in `buffer_`)
  bool saw_end_ = false;                       // the application read to the end
  bool stopped_ = false;                       // we gave up the rest (STOP_SENDING)
  bool closed_ = false;                        // the transport forgot the stream
  std::optional<std::uint64_t> reset_code_;    // the peer's RESET_STREAM
  Pending<std::size_t> reader_;                // a parked read_some
  std::span<std::uint8_t> read_buffer_;        // its buffer
};

}  // namespace velmora::quic::detail
