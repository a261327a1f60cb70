// The datagram side of a connection: the send queue (filled from any thread), the receive queue,
// the one receive parked on it and the size the path allows. No ngtcp2: the packet writer takes
// from `outgoing()`, the connection hands in what arrived.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "datagram_queue.hpp"
#include "end_state.hpp"
#include "pending_op.hpp"
#include "velmora/base/error.hpp"

namespace velmora::quic::detail {

class DatagramChannel {
 public:
  DatagramChannel(std::size_t send_buffer, std::size_t receive_buffer, const EndState& end)
      : out_(send_buffer), in_(receive_buffer), end_(end) {}

  // Any thread: queues `data` for sending. Gives true when the caller must ask for a flush
  // (none is asked for yet); `flush_started` says the asked one runs.
  Result<bool> queue(std::span<const std::uint8_t> data);
  void flush_started() { flush_requested_.store(false); }

  // Strand only: a datagram from the peer, to the parked receive or the queue.
  void received(std::span<const std::uint8_t> data);
  void receive(Pending<std::vector<std::uint8_t>> pending);
  void receive_into(std::span<std::uint8_t> buffer, Pending<std::size_t> pending);
  // The connection ended: the parked receive gets `error` and nothing more is sent.
  void fail_all(const Error& error);
  // The context ends: the parked receive goes into `out` uncompleted.
  void take_parked(std::vector<std::shared_ptr<void>>& out);

  // The largest payload that fits the peer's limit and the path now; 0 for none. Any thread.
  std::size_t max_size() const { return max_size_.load(std::memory_order_relaxed); }
  void set_max_size(std::size_t size) { max_size_.store(size, std::memory_order_relaxed); }

  DatagramQueue& outgoing() { return out_; }
  const DatagramQueue& outgoing() const { return out_; }
  const DatagramQueue& incoming() const { return in_; }

 private:
  // Why a receive cannot wait now, if it cannot: the connection ended, or another receive waits.
  std::optional<Error> receive_refusal() const;

  DatagramQueue out_;
  DatagramQueue in_;
  const EndState& end_;
  std::atomic<bool> flush_requested_{false};
  std::atomic<std::size_t> max_size_{0};
  Pending<std::vector<std::uint8_t>> reader_;
  Pending<std::size_t> reader_into_;
  std::span<std::uint8_t> read_buffer_;
};

}  // namespace velmora::quic::detail
