// What the connection keeps for one stream: its two halves, each with its own buffer, end and
// parked operation. Strand only.
#pragma once

#include <cstdint>
#include <memory>

#include "recv_half.hpp"
#include "send_half.hpp"

namespace velmora::quic::detail {

struct StreamState {
  StreamState(std::int64_t stream_id, ChunkPool& pool, const EndState& end, ReceiveFlow& receive_flow,
              SendFlow& send_flow)
      : id(stream_id), recv(stream_id, pool, end, receive_flow), send(stream_id, pool, end, send_flow) {}

  const std::int64_t id;
  RecvHalf recv;
  SendHalf send;
  bool handle_dropped = false;  // the application's handle went

  // The halves as shared pointers that keep the stream (for the cancellation of a parked operation).
  static std::shared_ptr<RecvHalf> recv_of(const std::shared_ptr<StreamState>& s) { return {s, &s->recv}; }
  static std::shared_ptr<SendHalf> send_of(const std::shared_ptr<StreamState>& s) { return {s, &s->send}; }

  // The transport forgot the stream: both halves end.
  bool transport_closed() const { return send.is_transport_closed(); }
};

}  // namespace velmora::quic::detail
