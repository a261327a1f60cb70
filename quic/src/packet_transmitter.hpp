// Packets on their way from the connection to the socket. The connection writes each packet into
// `room()` and hands it over with `add`; a run of equal-size packets (the last may be shorter)
// leaves in one send, which the kernel splits (UDP GSO). What the socket refuses waits in the
// buffer until it drains, and nothing new is written meanwhile. Strand only.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace velmora::quic::detail {

class PacketTransmitter {
 public:
  // Hands a run of packets of `segment` bytes each (the last may be shorter) to the socket for
  // `remote`; gives the bytes it took, fewer than data.size() when the socket is full.
  using SendRun = std::function<std::size_t(const ngtcp2_addr& remote, std::span<const std::uint8_t> data,
                                            std::size_t segment)>;

  // `on_full` runs when the socket first refuses a send: it arranges for `writable()` to be called
  // (and the writing to go on) once the socket can take more.
  PacketTransmitter(SendRun send, std::function<void()> on_full);

  // Room for one batch: the kernel takes at most 64 KiB per send.
  static constexpr std::size_t BATCH_CAPACITY = 65535;

  // The socket refused part of the last send and has not become writable since.
  bool blocked() const { return blocked_; }
  void writable() { blocked_ = false; }

  // Sends what the socket refused last time; false while it still refuses (then blocked()).
  bool send_waiting();

  // Where the next packet of at most `max_size` bytes is written; sends the batch first when it
  // has no room left. Empty when that send was refused.
  std::span<std::uint8_t> room(std::size_t max_size);

  // Hands over the `size`-byte packet just written into `room()`, for `remote`. False when a send
  // this caused was refused (the packet may be lost: to QUIC that is loss).
  bool add(std::size_t size, const ngtcp2_addr& remote);

  // Sends the batch gathered so far; false when refused.
  bool send_batch();

 private:
  bool send_run();
  void remember_remote(const ngtcp2_addr& remote);

  SendRun send_;
  std::function<void()> on_full_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  // The batch being gathered: [0, gathered_) of buffer_, packets of segment_ bytes (the last may
  // be shorter). Once handed to the socket, [sent_, gathered_) is what it has not taken yet.
  std::size_t gathered_ = 0;
  std::size_t sent_ = 0;
  std::size_t segment_ = 0;
  bool sending_ = false;
  sockaddr_storage remote_storage_{};
  ngtcp2_addr remote_{};
  bool blocked_ = false;
};

}  // namespace velmora::quic::detail
