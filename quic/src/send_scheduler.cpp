/*
 * Streams rotate through a deque: a stream taken from the front comes back through `keep_turn` to
 * go first again, or through `enqueue` to go last.
 */
#include "send_scheduler.hpp"

namespace velmora::quic::detail {

SendScheduler::Turn SendScheduler::next(bool datagram_waiting) const {
  if (datagram_waiting && (datagram_first_ || ring_.empty())) return Turn::datagram;
  if (!ring_.empty()) return Turn::stream;
  return Turn::control;
}

void SendScheduler::enqueue(const std::shared_ptr<StreamState>& stream) {
  // `take_front` lowers this flag; while it is up, a repeated enqueue changes nothing.
  if (!stream->send.in_send_ring && stream->send.may_send()) {
    stream->send.in_send_ring = true;
    ring_.push_back(stream);
  }
}

std::shared_ptr<StreamState> SendScheduler::take_front() {
  // The ring must not be empty here.
  auto stream = std::move(ring_.front());
  ring_.pop_front();
  stream->send.in_send_ring = false;
  return stream;
}

void SendScheduler::keep_turn(const std::shared_ptr<StreamState>& stream) {
  stream->send.in_send_ring = true;
  ring_.push_front(stream);
}

}  // namespace velmora::quic::detail
