// A bounded FIFO of datagrams that makes room by dropping the oldest ones.
//
// Game datagrams are only worth something while they are fresh: when the queue is full a new
// datagram pushes the oldest out instead of being refused. Buffers are recycled so that steady
// traffic does not allocate. Safe to use from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace velmora::quic::detail {

class DatagramQueue {
 public:
  explicit DatagramQueue(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}

  // Adds a copy of `data`, dropping the oldest datagrams while the total would exceed the
  // capacity. A datagram larger than the whole capacity is dropped itself. Gives how many
  // datagrams were dropped (the new one included).
  std::size_t push(std::span<const std::uint8_t> data);
  // Moves the oldest datagram into `out` (its old buffer is recycled); false when empty.
  bool pop(std::vector<std::uint8_t>& out);
  // Copies the oldest datagram's size, without removing it; false when empty.
  bool front_size(std::size_t& size) const;
  // Calls `fn(std::span<const uint8_t>)` with the oldest datagram; `fn` returns true to remove it.
  template <class Fn>
  bool with_front(Fn&& fn);
  void clear();

  std::size_t bytes() const;
  std::size_t count() const;
  std::size_t capacity() const { return capacity_; }
  // Datagrams dropped to make room since the queue was made.
  std::uint64_t dropped() const;

 private:
  void recycle(std::vector<std::uint8_t>&& buffer);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> items_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

template <class Fn>
bool DatagramQueue::with_front(Fn&& fn) {
  std::lock_guard lock(mutex_);
  if (items_.empty()) {
    return false;
  }
  if (fn(std::span<const std::uint8_t>(items_.front()))) {
    bytes_ -= items_.front().size();
    recycle(std::move(items_.front()));
    items_.pop_front();
  }
  return true;
}

}  // namespace velmora::quic::detail
