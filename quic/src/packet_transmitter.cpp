/*
 * Gathers packets back to back in one buffer and passes them on as a run. A refused run stays in
 * place with sending_ set, and send_waiting resumes it at sent_. Only when all of it has been
 * taken do the offsets return to zero, so that the buffer can be filled again.
 */
#include "packet_transmitter.hpp"

#include <cstring>

namespace velmora::quic::detail {

PacketTransmitter::PacketTransmitter(SendRun send, std::function<void()> on_full)
    : send_(std::move(send)), on_full_(std::move(on_full)), buffer_(std::make_unique<std::uint8_t[]>(BATCH_CAPACITY)) {}

bool PacketTransmitter::send_waiting() {
  if (!sending_) {
    return true;
  }
  while (sent_ < gathered_) {
    const std::size_t n = send_(remote_, {buffer_.get() + sent_, gathered_ - sent_}, segment_);
    if (n == 0) {
      // Repeated refusals call on_full_ just once until writable() clears blocked_.
      if (!blocked_) {
        blocked_ = true;
        on_full_();
      }
      return false;
    }
    sent_ += n;
  }
  sending_ = false;
  gathered_ = sent_ = 0;
  return true;
}

bool PacketTransmitter::send_run() {
  if (!sending_) {
    if (gathered_ == 0) {
      return true;
    }
    sending_ = true;
    sent_ = 0;
  }
  return send_waiting();
}

std::span<std::uint8_t> PacketTransmitter::room(std::size_t max_size) {
  if (gathered_ + max_size > BATCH_CAPACITY && !send_batch()) {
    return {};
  }
  return {buffer_.get() + gathered_, max_size};
}

bool PacketTransmitter::add(std::size_t size, const ngtcp2_addr& remote) {
  if (gathered_ > 0 && size > segment_) {
    // A larger packet (a path MTU probe) cannot join the run: the run goes first.
    const std::size_t at = gathered_;
    if (!send_run()) {
      return false;  // the probe is lost; path MTU discovery tries again
    }
    // The probe was written behind the run. With 1200 bytes gathered and a 1400-byte probe, source
    // and destination overlap, hence memmove.
    std::memmove(buffer_.get(), buffer_.get() + at, size);
  }
  if (gathered_ == 0) {
    remember_remote(remote);
    segment_ = size;
  }
  gathered_ += size;
  // A shorter packet ends the run.
  return size == segment_ || send_run();
}

bool PacketTransmitter::send_batch() { return send_run(); }

void PacketTransmitter::remember_remote(const ngtcp2_addr& remote) {
  // A refused run is sent later, so the address is copied instead of keeping the caller's pointer.
  std::memcpy(&remote_storage_, remote.addr, remote.addrlen);
  remote_.addr = reinterpret_cast<sockaddr*>(&remote_storage_);
  remote_.addrlen = remote.addrlen;
}

}  // namespace velmora::quic::detail
