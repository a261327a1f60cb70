// Decides what the next packet carries. Datagrams and stream data take turns packet by packet, so
// that neither starves the other, and the streams with something to send take turns in a ring.
// No I/O and no ngtcp2: the packet writer asks, writes, and reports back. Strand only.
#pragma once

#include <deque>
#include <memory>

#include "stream_state.hpp"

namespace velmora::quic::detail {

class SendScheduler {
 public:
  enum class Turn {
    datagram,  // the front datagram goes next
    stream,    // the stream at the front of the ring goes next
    control,   // nothing of ours: only what ngtcp2 has of its own (acknowledgements, flow control)
  };

  // Whose turn the next packet is, with a datagram waiting or not.
  Turn next(bool datagram_waiting) const;

  // Puts the stream at the back of the ring if it has something to send and may send it.
  void enqueue(const std::shared_ptr<StreamState>& stream);
  // Takes the stream at the front of the ring out of it (`next` said `stream`).
  std::shared_ptr<StreamState> take_front();
  // Puts the stream back at the front: nothing of it fit, or it waits for connection credit.
  void keep_turn(const std::shared_ptr<StreamState>& stream);

  // What was sent: the other kind goes first next time.
  void datagram_went() { datagram_first_ = false; }
  void stream_went() { datagram_first_ = true; }

  bool has_streams() const { return !ring_.empty(); }
  void clear() { ring_.clear(); }

 private:
  std::deque<std::shared_ptr<StreamState>> ring_;
  bool datagram_first_ = false;
};

}  // namespace velmora::quic::detail
