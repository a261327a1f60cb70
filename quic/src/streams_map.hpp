// The streams of one connection: the table by stream id, the streams the peer opened that wait to
// be accepted, and the operations parked for a stream (an accept, an open beyond the peer's limit,
// a writer out of stream credit). No ngtcp2: the connection opens streams and hands them over.
// Strand only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "chunk_queue.hpp"
#include "end_state.hpp"
#include "pending_op.hpp"
#include "stream_state.hpp"

namespace velmora::quic::detail {

class StreamsMap {
 public:
  using StreamPending = Pending<std::shared_ptr<StreamState>>;

  StreamsMap(const EndState& end, ReceiveFlow& receive_flow, SendFlow& send_flow)
      : end_(end), receive_flow_(receive_flow), send_flow_(send_flow) {}
  ~StreamsMap() { clear(); }
  StreamsMap(const StreamsMap&) = delete;
  StreamsMap& operator=(const StreamsMap&) = delete;

  std::shared_ptr<StreamState> find(std::int64_t id) const;
  // A new stream, ours or the peer's, kept in the table.
  std::shared_ptr<StreamState> add(std::int64_t id);
  // A stream the peer opened: to the oldest waiting accept, or to the accept queue.
  void arrived(std::shared_ptr<StreamState> stream);
  // Takes the oldest stream the peer opened, or parks until one comes (or the connection ends).
  void accept(StreamPending pending);

  // An open that waits for the peer to allow more streams.
  void park_opener(StreamPending pending);
  bool has_openers() const { return !openers_.empty(); }
  StreamPending take_opener();

  // The transport forgot the stream (its halves are told already): the table lets go of it
  // unless its handle may still come (it is not yet accepted) or went already.
  void transport_closed(const StreamState& stream);
  // Drops the stream from the table and the accept queue.
  void forget(std::int64_t id);

  // A writer out of stream credit: `probe_stalled` gives it one more try.
  void stalled(const std::shared_ptr<StreamState>& stream) { stalled_.push_back(stream); }
  // Calls `retry(stream)` for each stream still stalled with a waiting writer, and forgets them.
  template <class Fn>
  void probe_stalled(Fn&& retry);

  // The connection ended: every parked operation gets its error.
  void fail_all(const Error& error);
  // The context ends: every parked operation goes into `out` uncompleted.
  void take_parked(std::vector<std::shared_ptr<void>>& out);
  void clear();

  const std::unordered_map<std::int64_t, std::shared_ptr<StreamState>>& table() const { return streams_; }
  // Bytes the streams hold in buffers; read from any thread.
  std::size_t buffer_bytes() const { return pool_.in_use() * CHUNK_SIZE; }

 private:
  const EndState& end_;
  ReceiveFlow& receive_flow_;
  SendFlow& send_flow_;
  // First, so that it outlives every stream that hands chunks back.
  ChunkPool pool_;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> incoming_;
  std::deque<StreamPending> acceptors_;
  std::deque<StreamPending> openers_;
  std::vector<std::weak_ptr<StreamState>> stalled_;
};

template <class Fn>
void StreamsMap::probe_stalled(Fn&& retry) {
  for (auto& weak : std::exchange(stalled_, {})) {
    if (auto s = weak.lock(); s && s->send.has_writer() && s->send.is_blocked()) {
      retry(s);
    }
  }
}

}  // namespace velmora::quic::detail
