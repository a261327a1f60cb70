// Datagrams: queued from any thread, taken by one reader at a time.
#include <asio/defer.hpp>

#include <cstring>

#include "close_error.hpp"
#include "connection_core.hpp"

namespace velmora::quic::detail {

// Carries datagrams both ways between callers and the connection. Outgoing ones are checked
// against the current limit and queued, and a flush deferred to the strand turns them into
// packets. An arriving one goes straight to a waiting receive, or into the inbound queue when none
// waits. Both receive forms empty that queue before looking at the connection's end, so datagrams
// already buffered stay readable after a close.
Result<void> ConnectionCore::queue_datagram(std::span<const std::uint8_t> data) {
  if (end_.ended()) {
    return fail(close_error().value_or(locally_closed_error()));
  }
  const std::size_t limit = max_datagram_size_.load(std::memory_order_relaxed);
  if (limit == 0) {
    return fail(datagrams_unsupported_error());
  }
  // The limit can shrink before the flush, so write_datagram checks the size again and drops what
  // no longer fits.
  if (data.size() > limit) {
    return fail(datagram_too_large_error(data.size(), limit));
  }
  datagrams_out_.push(data);
  // Only the push that turns the flag on defers a flush; a burst of ten pushes before it runs
  // shares one.
  if (!datagram_flush_requested_.exchange(true)) {
    asio::defer(strand(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        // Cleared before flushing, so a push that comes during the flush requests another and is
        // not stranded.
        self->datagram_flush_requested_.store(false);
        self->flush();
      }
    });
  }
  return {};
}

int ConnectionCore::on_datagram(std::span<const std::uint8_t> data) {
  read_carried_data_ = true;
  if (datagram_reader_) {
    std::exchange(datagram_reader_, nullptr)->complete(std::vector<std::uint8_t>(data.begin(), data.end()));
    return 0;
  }
  if (datagram_reader_into_) {
    const std::size_t n = std::min(data.size(), datagram_read_buffer_.size());
    if (n > 0) {
      std::memcpy(datagram_read_buffer_.data(), data.data(), n);
    }
    datagram_read_buffer_ = {};
    // Reports the full size, not the bytes copied: 1200 bytes into a 1000-byte buffer copies 1000
    // and completes with 1200, which reveals the truncation.
    std::exchange(datagram_reader_into_, nullptr)->complete(data.size());
    return 0;
  }
  datagrams_in_.push(data);
  return 0;
}

// Why a datagram receive cannot wait now, if it cannot: the connection ended, or another receive waits.
std::optional<Error> ConnectionCore::datagram_receive_refusal() const {
  if (end_.ended()) return *close_error();
  if (datagram_reader_ || datagram_reader_into_) return operation_busy_error("datagram receive");
  return std::nullopt;
}

void ConnectionCore::receive_datagram(Pending<std::vector<std::uint8_t>> pending) {
  std::vector<std::uint8_t> out;
  if (datagrams_in_.pop(out)) {
    pending->complete(std::move(out));
    return;
  }
  if (auto refused = datagram_receive_refusal()) {
    pending->complete(std::unexpected(std::move(*refused)));
    return;
  }
  pending->set_on_cancel([this] { datagram_reader_ = nullptr; });
  datagram_reader_ = std::move(pending);
}

void ConnectionCore::receive_datagram_into(std::span<std::uint8_t> buffer, Pending<std::size_t> pending) {
  bool got = false;
  std::size_t size = 0;
  datagrams_in_.with_front([&](std::span<const std::uint8_t> d) {
    const std::size_t n = std::min(d.size(), buffer.size());
    if (n > 0) {
      std::memcpy(buffer.data(), d.data(), n);
    }
    size = d.size();
    got = true;
    // True takes the datagram off the queue, even when only part of it fitted.
    return true;
  });
  if (got) {
    pending->complete(size);
    return;
  }
  if (auto refused = datagram_receive_refusal()) {
    pending->complete(std::unexpected(std::move(*refused)));
    return;
  }
  pending->set_on_cancel([this] {
    datagram_reader_into_ = nullptr;
    // Forgets the caller's memory, so a later datagram is not copied into it.
    datagram_read_buffer_ = {};
  });
  datagram_read_buffer_ = buffer;
  datagram_reader_into_ = std::move(pending);
}

}  // namespace velmora::quic::detail
