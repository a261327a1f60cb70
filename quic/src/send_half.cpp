/*
 * Queues written bytes in buffer_ up to the connection's limit, parks the write that does not fit,
 * and tracks how far the transport took them. Acknowledgements free room and let pump() queue
 * more; a reset, a stop or a close makes pump() fail the parked write. flow_ is told of new bytes
 * and the FIN, and the packet writer collects them through unsent() and took().
 */
#include "send_half.hpp"

#include <algorithm>
#include <utility>

#include "close_error.hpp"

namespace velmora::quic::detail {

Error SendHalf::error() const {
  if (end_.ended()) return *end_.error();
  // Tested before write_closed_, which a stop by the peer sets too; otherwise it would be reported
  // as our own reset.
  if (stopped_by_peer_) return stream_stopped_by_peer_error();
  if (write_closed_) return stream_reset_locally_error();
  if (fin_queued_) return stream_finished_error();
  return stream_closed_error();
}

void SendHalf::complete(Result<void> result) {
  write_rest_ = {};
  std::exchange(writer_, nullptr)->complete(std::move(result));
}

void SendHalf::take_parked(std::vector<std::shared_ptr<void>>& out) {
  if (writer_) {
    out.push_back(std::exchange(writer_, nullptr));
    write_rest_ = {};
  }
}

void SendHalf::write(std::span<const std::uint8_t> data, WriteHint hint, Pending<void> pending,
                     std::weak_ptr<SendHalf> self) {
  if (writer_) {
    pending->complete(std::unexpected(operation_busy_error("write")));
    return;
  }
  if (!is_open()) {
    pending->complete(std::unexpected(error()));
    return;
  }
  if (data.empty()) {
    // With `last`, what earlier writes held back (more_follows) leaves now.
    if (hint == WriteHint::last) flow_.wrote(id_, 0, false);
    pending->complete({});
    return;
  }
  writer_ = pending;
  write_rest_ = data;
  more_follows_ = hint == WriteHint::more_follows;
  // Cancelling drops only the part not queued yet; bytes already in buffer_ are still sent.
  pending->set_on_cancel([self = std::move(self)] {
    if (auto half = self.lock()) {
      half->writer_ = nullptr;
      half->write_rest_ = {};
    }
  });
  pump();
}

void SendHalf::finish(Pending<void> pending) {
  // Finishing twice succeeds, even if the connection has ended in between.
  if (fin_queued_) {
    pending->complete({});
    return;
  }
  if (end_.ended() || write_closed_ || closed_) {
    pending->complete(std::unexpected(error()));
    return;
  }
  // A FIN queued now would come before the rest of the parked write.
  if (writer_) {
    pending->complete(std::unexpected(operation_busy_error("write")));
    return;
  }
  fin_queued_ = true;
  flow_.finished(id_, true);
  pending->complete({});
}

void SendHalf::finish_unless_ended() {
  if (is_open()) {
    fin_queued_ = true;
    flow_.finished(id_, false);
  }
}

bool SendHalf::reset() {
  // fin_queued_ is not tested: a half that was finished can still be reset until the transport
  // closes it.
  if (end_.ended() || closed_ || write_closed_) {
    return false;
  }
  write_closed_ = true;
  pump();
  return true;
}

void SendHalf::acked_to(std::uint64_t offset) {
  buffer_.consume_to(offset);
  pump();
}

void SendHalf::stopped_by_peer() {
  stopped_by_peer_ = true;
  write_closed_ = true;
  pump();
}

void SendHalf::transport_closed() {
  if (!write_closed_ && !(fin_sent_ && buffer_.empty())) {
    // The half ended without our FIN being acknowledged and without our reset: the peer stopped it.
    stopped_by_peer_ = true;
    write_closed_ = true;
  }
  closed_ = true;
  buffer_.clear();
  // Moves with the cleared buffer, so has_unsent() turns false.
  sent_ = buffer_.end();
  pump();
}

void SendHalf::took(std::uint64_t n, bool fin) {
  sent_ += n;
  // If 5000 bytes and the FIN were offered but 1200 were taken, sent_ is short of the end: the FIN
  // did not go and is offered again.
  if (fin && sent_ == buffer_.end()) {
    fin_sent_ = true;
  }
}

void SendHalf::pump() {
  if (!writer_) {
    return;
  }
  if (end_.ended() || write_closed_ || closed_) {
    complete(std::unexpected(error()));
    return;
  }
  const std::size_t held = buffer_.size();
  const std::size_t limit = flow_.buffer_limit();
  // `held` includes bytes sent but not acknowledged. With a limit of 64 and 60 held, a 10-byte
  // write queues 4 and parks with 6. The limit can be below `held`, where a plain subtraction
  // would wrap around.
  const std::size_t space = held < limit ? limit - held : 0;
  const std::size_t n = std::min(space, write_rest_.size());
  if (n > 0) {
    buffer_.append(write_rest_.first(n));
    write_rest_ = write_rest_.subspan(n);
  }
  // Bytes may wait only while the whole write fit: a writer waiting for room needs the ACKs
  // that sending brings.
  flow_.wrote(id_, n, more_follows_ && write_rest_.empty());
  if (!writer_) {
    return;  // the flush found the stream stopped, or the connection ended, and told the writer
  }
  // The write completes once all its bytes are queued, without waiting for their acknowledgement.
  if (write_rest_.empty()) {
    complete({});
  }
}

}  // namespace velmora::quic::detail
