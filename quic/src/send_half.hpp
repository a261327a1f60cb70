// The send half of a stream: the bytes written and not yet acknowledged, how far the transport
// took them, how the half ends, and the one write parked on it. Strand only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "chunk_queue.hpp"
#include "end_state.hpp"
#include "pending_op.hpp"
#include "velmora/quic/write_hint.hpp"

namespace velmora::quic::detail {

// The connection's output as a send half sees it.
class SendFlow {
 public:
  // How many bytes one stream may hold for sending now.
  virtual std::size_t buffer_limit() const = 0;
  // `n` more bytes of stream `id` wait to be sent (0: none now). `may_wait`: the writer said more
  // follows and all of its bytes fit, so they may wait for the next write.
  virtual void wrote(std::int64_t id, std::size_t n, bool may_wait) = 0;
  // The FIN of stream `id` waits to be sent: at once (`now`), or with the next flush.
  virtual void finished(std::int64_t id, bool now) = 0;

 protected:
  ~SendFlow() = default;
};

class SendHalf {
 public:
  SendHalf(std::int64_t id, ChunkPool& pool, const EndState& end, SendFlow& flow)
      : id_(id), buffer_(pool), end_(end), flow_(flow) {}
  SendHalf(const SendHalf&) = delete;
  SendHalf& operator=(const SendHalf&) = delete;

  // Queues all of `data`, parking while the buffer is full. `self` is this half (kept weakly for
  // the cancellation of a parked write).
  void write(std::span<const std::uint8_t> data, WriteHint hint, Pending<void> pending, std::weak_ptr<SendHalf> self);
  // Queues the FIN after what was written.
  void finish(Pending<void> pending);
  // The handle went: an open half ends gracefully (what was written still arrives).
  void finish_unless_ended();
  // Abandons the half (RESET_STREAM); false when it had ended already.
  bool reset();

  // The peer acknowledged every byte before `offset`.
  void acked_to(std::uint64_t offset);
  // The peer asked us to stop (STOP_SENDING).
  void stopped_by_peer();
  // The transport forgot the stream: it holds no more pointers into the buffer.
  void transport_closed();
  // Completes or advances a parked write if it can be now.
  void pump();

  // What the packet writer sends: views of the unsent bytes (at most out.size() pieces) and
  // whether the FIN goes after them.
  template <class Vec>
  std::size_t unsent(std::span<Vec> out, std::uint64_t& total, bool& fin) const;
  // The transport took `n` more bytes, and the FIN with them if `fin` was asked for.
  void took(std::uint64_t n, bool fin);
  // Out of stream credit until MAX_STREAM_DATA (or until a probe).
  void block() { flow_blocked_ = true; }
  void unblock() { flow_blocked_ = false; }
  bool is_blocked() const { return flow_blocked_; }

  // The context ends: the parked write goes into `out` uncompleted.
  void take_parked(std::vector<std::shared_ptr<void>>& out);

  bool has_writer() const { return writer_ != nullptr; }
  bool has_unsent() const { return buffer_.end() > sent_; }
  bool wants_to_send() const { return !write_closed_ && (has_unsent() || (fin_queued_ && !fin_sent_)); }
  // In the send scheduler's ring when it may send now.
  bool may_send() const { return !flow_blocked_ && !closed_ && wants_to_send(); }
  bool is_transport_closed() const { return closed_; }
  bool is_open() const { return !end_.ended() && !write_closed_ && !fin_queued_ && !closed_; }

  // The send scheduler's mark: the stream is in its ring.
  bool in_send_ring = false;

 private:
  Error error() const;
  void complete(Result<void> result);

  const std::int64_t id_;
  // [buffer_.begin(), sent_) handed to the transport and not yet acknowledged; [sent_, end) unsent.
  ChunkQueue buffer_;
  const EndState& end_;
  SendFlow& flow_;
  std::uint64_t sent_ = 0;
  bool fin_queued_ = false;                  // finish() was called
  bool fin_sent_ = false;                    // the transport took the FIN
  bool write_closed_ = false;                // reset by us, or stopped by the peer
  bool stopped_by_peer_ = false;             // the peer sent STOP_SENDING (ngtcp2 does not tell the code)
  bool flow_blocked_ = false;                // out of stream credit until MAX_STREAM_DATA
  bool closed_ = false;                      // the transport forgot the stream
  Pending<void> writer_;                     // a parked write_all
  std::span<const std::uint8_t> write_rest_; // what it still has to queue
  bool more_follows_ = false;                // its hint: it may wait for the next write
};

template <class Vec>
std::size_t SendHalf::unsent(std::span<Vec> out, std::uint64_t& total, bool& fin) const {
  const std::size_t count = buffer_.view_from(sent_, out);
  total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    total += out[i].len;
  }
  fin = fin_queued_ && sent_ + total == buffer_.end();
  return count;
}

}  // namespace velmora::quic::detail
