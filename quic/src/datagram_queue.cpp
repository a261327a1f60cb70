#include "datagram_queue.hpp"

namespace velmora::quic::detail {

namespace {
// Spare buffers kept for reuse; enough for a burst, small next to the 2 MiB queues.
constexpr std::size_t MAX_SPARE = 64;
// Largest spare buffer kept: any datagram that fits in one packet fits in it; the rare larger
// buffer goes back to the heap rather than pinning its memory.
constexpr std::size_t MAX_SPARE_CAPACITY = 2048;
}  // namespace

std::size_t DatagramQueue::push(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (data.size() > capacity_) {
    ++dropped_;
    return 1;
  }
  std::size_t dropped = 0;
  while (bytes_ + data.size() > capacity_ && !items_.empty()) {
    bytes_ -= items_.front().size();
    recycle(std::move(items_.front()));
    items_.pop_front();
    ++dropped;
  }
  std::vector<std::uint8_t> buffer;
  if (!spare_.empty()) {
    buffer = std::move(spare_.back());
    spare_.pop_back();
  }
  buffer.assign(data.begin(), data.end());
  bytes_ += buffer.size();
  items_.push_back(std::move(buffer));
  dropped_ += dropped;
  return dropped;
}

bool DatagramQueue::pop(std::vector<std::uint8_t>& out) {
  std::lock_guard lock(mutex_);
  if (items_.empty()) {
    return false;
  }
  bytes_ -= items_.front().size();
  recycle(std::move(out));
  out = std::move(items_.front());
  items_.pop_front();
  return true;
}

bool DatagramQueue::front_size(std::size_t& size) const {
  std::lock_guard lock(mutex_);
  if (items_.empty()) {
    return false;
  }
  size = items_.front().size();
  return true;
}

void DatagramQueue::clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
  bytes_ = 0;
}

std::size_t DatagramQueue::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t DatagramQueue::count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::uint64_t DatagramQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void DatagramQueue::recycle(std::vector<std::uint8_t>&& buffer) {
  if (buffer.capacity() != 0 && buffer.capacity() <= MAX_SPARE_CAPACITY && spare_.size() < MAX_SPARE) {
    buffer.clear();
    spare_.push_back(std::move(buffer));
  }
}

}  // namespace velmora::quic::detail
