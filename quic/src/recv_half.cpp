/*
 * Passes a stream's incoming bytes to one reader at a time, directly or through buffer_, and
 * reports how the half ended. Events record their state and then call pump(), which settles the
 * parked read if it can. Bytes read or dropped are reported to flow_, because the peer has already
 * spent window on them.
 */
#include "recv_half.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "close_error.hpp"

namespace velmora::quic::detail {

void RecvHalf::receive(std::span<const std::uint8_t> data, bool fin) {
  if (reset_code_ || stopped_) {
    flow_.discarded(data.size());
    return;
  }
  // Only with buffer_ empty, or these bytes would overtake older ones. If 1000 bytes meet a
  // 400-byte reader, 400 are copied, 600 are buffered, and only 400 count as consumed.
  if (reader_ && buffer_.empty() && !data.empty()) {
    // Straight into the waiting reader's buffer.
    const std::size_t n = std::min(data.size(), read_buffer_.size());
    std::memcpy(read_buffer_.data(), data.data(), n);
    buffer_.append(data.subspan(n));
    complete(n);
    flow_.consumed(id_, !closed_, n);
  } else {
    buffer_.append(data);
  }
  if (fin) {
    fin_received_ = true;
  }
  pump();
}

void RecvHalf::reset_by_peer(std::uint64_t code) {
  reset_code_ = code;
  const std::size_t discarded = buffer_.size();
  buffer_.clear();
  if (discarded > 0) {
    flow_.discarded(discarded);
  }
  pump();
}

void RecvHalf::transport_closed() {
  // buffer_ is kept: later reads still drain it before they see the error.
  closed_ = true;
  pump();
}

void RecvHalf::read(std::span<std::uint8_t> buffer, Pending<std::size_t> pending, std::weak_ptr<RecvHalf> self) {
  if (reader_) {
    pending->complete(std::unexpected(operation_busy_error("read")));
    return;
  }
  if (buffer.empty()) {
    pending->complete(std::size_t{0});
    return;
  }
  reader_ = pending;
  read_buffer_ = buffer;
  // The caller's memory may go away after a cancel, so the span must be dropped. A strong pointer
  // here would form a cycle through reader_.
  pending->set_on_cancel([self = std::move(self)] {
    if (auto half = self.lock()) {
      half->reader_ = nullptr;
      half->read_buffer_ = {};
    }
  });
  pump();
}

RecvHalf::Stopped RecvHalf::stop() {
  if (stopped_ || saw_end_) {
    return {};
  }
  stopped_ = true;
  const std::size_t discarded = buffer_.size();
  buffer_.clear();
  // After a FIN, a reset or a transport close there is nothing left to ask the peer to stop.
  Stopped out{.now = true, .ask_peer = !closed_ && !fin_received_ && !reset_code_};
  if (discarded > 0) {
    flow_.discarded(discarded);
  }
  pump();
  return out;
}

void RecvHalf::pump() {
  if (!reader_) {
    return;
  }
  if (!buffer_.empty()) {
    const std::size_t n = buffer_.read(read_buffer_);
    complete(n);
    flow_.consumed(id_, !closed_, n);
    return;
  }
  // The order decides what the reader is told. The FIN comes before the connection's end and
  // closed_, so a fully received stream still ends with 0 bytes, not an error.
  if (reset_code_) {
    complete(std::unexpected(stream_reset_by_peer_error(*reset_code_)));
  } else if (fin_received_) {
    saw_end_ = true;
    complete(std::size_t{0});
  } else if (stopped_) {
    complete(std::unexpected(stream_read_stopped_error()));
  } else if (end_.ended()) {
    complete(std::unexpected(*end_.error()));
  } else if (closed_) {
    complete(std::unexpected(stream_closed_error()));
  }
}

void RecvHalf::take_parked(std::vector<std::shared_ptr<void>>& out) {
  if (reader_) {
    out.push_back(std::exchange(reader_, nullptr));
    read_buffer_ = {};
  }
}

void RecvHalf::complete(Result<std::size_t> result) {
  read_buffer_ = {};
  std::exchange(reader_, nullptr)->complete(std::move(result));
}

}  // namespace velmora::quic::detail
