// The connection's side of its streams: opening them with ngtcp2, the operations behind the
// handles handed to each stream's halves, the credit the halves give back, and ngtcp2's stream
// callbacks.
#include <asio/post.hpp>

#include <algorithm>

#include "close_error.hpp"
#include "connection_core.hpp"

namespace velmora::quic::detail {

namespace {
// Held stream bytes (WriteHint::more_follows) that make a write flush anyway: about one batch of
// full packets, which the kernel takes in one send.
constexpr std::size_t MAX_HELD_BYTES = 64 * 1024;
}  // namespace

void ConnectionCore::open_stream(Pending<std::shared_ptr<StreamState>> pending) {
  if (end_.ended()) {
    pending->complete(std::unexpected(*close_error()));
    return;
  }
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
    // At the peer's limit: wait for it to grant more streams.
    streams_.park_opener(std::move(pending));
    return;
  }
  if (rv != 0) {
    pending->complete(std::unexpected(transport_failure_error(rv)));
    return;
  }
  auto s = streams_.add(id);
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  pending->complete(std::move(s));
}

void ConnectionCore::on_extend_max_local_bidi() {
  // Retried outside the callback: opening a stream from inside it is not allowed.
  if (!streams_.has_openers()) {
    return;
  }
  asio::post(strand(), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    while (self->streams_.has_openers() && !self->end_.ended()) {
      if (ngtcp2_conn_get_streams_bidi_left(self->conn_) == 0) {
        return;
      }
      self->open_stream(self->streams_.take_opener());
    }
  });
}

void ConnectionCore::accept_stream(Pending<std::shared_ptr<StreamState>> pending) {
  streams_.accept(std::move(pending));
}

int ConnectionCore::on_stream_open(std::int64_t stream_id) {
  if (!ngtcp2_is_bidi_stream(stream_id)) {
    // We have no use for unidirectional streams: ask the peer to stop, and ignore what came.
    ngtcp2_conn_shutdown_stream_read(conn_, stream_id, 0);
    return 0;
  }
  auto s = streams_.add(stream_id);
  ngtcp2_conn_set_stream_user_data(conn_, stream_id, s.get());
  streams_.arrived(std::move(s));
  return 0;
}

void ConnectionCore::consumed(std::int64_t id, bool stream_open, std::size_t n) {
  if (n == 0 || end_.ended()) {
    return;
  }
  if (stream_open) {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  }
  ngtcp2_conn_extend_max_offset(conn_, n);
  // Inside packet processing the flush at the end of the batch sends the new credit. A reader
  // that takes buffered bytes later gets the same kind of flush, which may leave a lone
  // acknowledgement to the answer it is about to write.
  if (!processing_) {
    flush_after_queued();
  }
}

void ConnectionCore::discarded(std::size_t n) {
  if (n > 0 && !end_.ended()) {
    ngtcp2_conn_extend_max_offset(conn_, n);
  }
}

void ConnectionCore::wrote(std::int64_t id, std::size_t n, bool may_wait) {
  if (n > 0) {
    if (auto s = streams_.find(id)) {
      queue_for_send(s);
    }
    held_bytes_ += n;
  }
  // Held back while the writer allows it and the held bytes are less than one batch of packets.
  const bool hold = may_wait && held_bytes_ < MAX_HELD_BYTES;
  if ((n > 0 || held_bytes_ > 0) && !hold) {
    flush_now();
  }
}

void ConnectionCore::finished(std::int64_t id, bool now) {
  if (auto s = streams_.find(id)) {
    queue_for_send(s);
  }
  if (now) {
    flush_now();
  } else {
    schedule_flush();
  }
}

void ConnectionCore::read(const std::shared_ptr<StreamState>& stream, std::span<std::uint8_t> buffer,
                          Pending<std::size_t> pending) {
  stream->recv.read(buffer, std::move(pending), StreamState::recv_of(stream));
}

void ConnectionCore::write(const std::shared_ptr<StreamState>& stream, std::span<const std::uint8_t> data,
                           WriteHint hint, Pending<void> pending) {
  stream->send.write(data, hint, std::move(pending), StreamState::send_of(stream));
}

void ConnectionCore::finish(const std::shared_ptr<StreamState>& stream, Pending<void> pending) {
  stream->send.finish(std::move(pending));
}

void ConnectionCore::reset_stream(const std::shared_ptr<StreamState>& stream, std::uint64_t code) {
  if (stream->send.reset()) {
    ngtcp2_conn_shutdown_stream_write(conn_, stream->id, code);
    schedule_flush();
  }
}

void ConnectionCore::stop_stream(const std::shared_ptr<StreamState>& stream, std::uint64_t code) {
  const auto stopped = stream->recv.stop();
  if (stopped.now && !end_.ended()) {
    if (stopped.ask_peer) {
      ngtcp2_conn_shutdown_stream_read(conn_, stream->id, code);
    }
    schedule_flush();
  }
}

void ConnectionCore::drop_stream_handle(const std::shared_ptr<StreamState>& stream) {
  auto& s = *stream;
  s.handle_dropped = true;
  // Unread input: give its credit back, and ask the peer to stop if more may come.
  stop_stream(stream, 0);
  // An open send half ends gracefully: what was written still arrives.
  s.send.finish_unless_ended();
  if (s.transport_closed() || end_.ended()) {
    streams_.forget(s.id);
  }
}

int ConnectionCore::on_stream_data(std::int64_t stream_id, std::uint32_t flags, std::span<const std::uint8_t> data,
                                   void* stream_user_data) {
  read_carried_data_ = true;
  auto* s = static_cast<StreamState*>(stream_user_data);
  if (s == nullptr) {
    // A stream we do not keep: give the credit straight back.
    if (!data.empty()) {
      ngtcp2_conn_extend_max_stream_offset(conn_, stream_id, data.size());
      ngtcp2_conn_extend_max_offset(conn_, data.size());
    }
    return 0;
  }
  s->recv.receive(data, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  return 0;
}

int ConnectionCore::on_acked(std::int64_t, std::uint64_t offset, std::uint64_t length, void* stream_user_data) {
  if (auto* s = static_cast<StreamState*>(stream_user_data)) {
    s->send.acked_to(offset + length);
  }
  return 0;
}

int ConnectionCore::on_stream_close(std::int64_t stream_id, std::uint64_t, void* stream_user_data) {
  auto* s = static_cast<StreamState*>(stream_user_data);
  // Still known to ngtcp2 inside its close callback; afterwards its loss count is gone.
  closed_streams_lost_packets_ += ngtcp2_conn_get_stream_loss_count(conn_, stream_id);
  if (!ngtcp2_conn_is_local_stream(conn_, stream_id)) {
    // Give the peer back the stream it used up.
    if (ngtcp2_is_bidi_stream(stream_id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
  }
  if (s == nullptr) {
    return 0;
  }
  s->recv.transport_closed();
  s->send.transport_closed();
  streams_.transport_closed(*s);
  return 0;
}

int ConnectionCore::on_stream_reset(std::int64_t, std::uint64_t code, void* stream_user_data) {
  if (auto* s = static_cast<StreamState*>(stream_user_data)) {
    s->recv.reset_by_peer(code);
  }
  return 0;
}

int ConnectionCore::on_extend_max_stream_data(std::int64_t stream_id, void*) {
  if (auto s = streams_.find(stream_id)) {
    s->send.unblock();
    queue_for_send(s);
  }
  return 0;
}

void ConnectionCore::probe_stalled_writers() {
  // ngtcp2 does not report a peer's STOP_SENDING; a stream out of credit would never try to
  // write and learn of it. So every received batch gives each stalled writer one more try.
  streams_.probe_stalled([this](const std::shared_ptr<StreamState>& s) {
    s->send.unblock();
    queue_for_send(s);
  });
}

}  // namespace velmora::quic::detail
