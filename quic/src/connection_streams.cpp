// Stream operations: opening and accepting, reads and writes against flow control, the ends of
// each half, and ngtcp2's stream callbacks.
#include <asio/post.hpp>

#include <algorithm>
#include <cstring>

#include "close_error.hpp"
#include "connection_core.hpp"

namespace velmora::quic::detail {

namespace {
// Held stream bytes (WriteHint::more_follows) that make a write flush anyway: about one batch of
// full packets, which the kernel takes in one send.
constexpr std::size_t MAX_HELD_BYTES = 64 * 1024;
}  // namespace

std::shared_ptr<StreamState> ConnectionCore::find_stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void ConnectionCore::open_stream(Pending<std::shared_ptr<StreamState>> pending) {
  if (end_.ended()) {
    pending->complete(std::unexpected(*close_error()));
    return;
  }
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
    // At the peer's limit: wait for it to grant more streams.
    std::weak_ptr<PendingState<std::shared_ptr<StreamState>>> weak = pending;
    pending->set_on_cancel([this, weak] {
      std::erase_if(openers_, [&](const auto& p) { return p == weak.lock(); });
    });
    openers_.push_back(std::move(pending));
    return;
  }
  if (rv != 0) {
    pending->complete(std::unexpected(transport_failure_error(rv)));
    return;
  }
  auto s = std::make_shared<StreamState>(id, pool_);
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  streams_.emplace(id, s);
  pending->complete(std::move(s));
}

void ConnectionCore::on_extend_max_local_bidi() {
  // Retried outside the callback: opening a stream from inside it is not allowed.
  if (openers_.empty()) {
    return;
  }
  asio::post(strand(), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    while (!self->openers_.empty() && !self->end_.ended()) {
      if (ngtcp2_conn_get_streams_bidi_left(self->conn_) == 0) {
        return;
      }
      auto p = std::move(self->openers_.front());
      self->openers_.pop_front();
      self->open_stream(std::move(p));
    }
  });
}

void ConnectionCore::accept_stream(Pending<std::shared_ptr<StreamState>> pending) {
  if (!incoming_.empty()) {
    auto s = std::move(incoming_.front());
    incoming_.pop_front();
    pending->complete(std::move(s));
    return;
  }
  if (end_.ended()) {
    pending->complete(std::unexpected(*close_error()));
    return;
  }
  std::weak_ptr<PendingState<std::shared_ptr<StreamState>>> weak = pending;
  pending->set_on_cancel([this, weak] {
    std::erase_if(acceptors_, [&](const auto& p) { return p == weak.lock(); });
  });
  acceptors_.push_back(std::move(pending));
}

int ConnectionCore::on_stream_open(std::int64_t stream_id) {
  if (!ngtcp2_is_bidi_stream(stream_id)) {
    // We have no use for unidirectional streams: ask the peer to stop, and ignore what came.
    ngtcp2_conn_shutdown_stream_read(conn_, stream_id, 0);
    return 0;
  }
  auto s = std::make_shared<StreamState>(stream_id, pool_);
  ngtcp2_conn_set_stream_user_data(conn_, stream_id, s.get());
  streams_.emplace(stream_id, s);
  if (!acceptors_.empty()) {
    auto p = std::move(acceptors_.front());
    acceptors_.pop_front();
    p->complete(std::move(s));
  } else {
    incoming_.push_back(std::move(s));
  }
  return 0;
}

void ConnectionCore::consumed(StreamState& s, std::size_t n) {
  if (n == 0 || end_.ended()) {
    return;
  }
  if (!s.transport_closed) {
    ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  }
  ngtcp2_conn_extend_max_offset(conn_, n);
  // Inside packet processing the flush at the end of the batch sends the new credit. A reader
  // that takes buffered bytes later gets the same kind of flush, which may leave a lone
  // acknowledgement to the answer it is about to write.
  if (!processing_) {
    flush_after_queued();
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
  if (s->reset_by_peer || s->read_stopped) {
    ngtcp2_conn_extend_max_offset(conn_, data.size());
    return 0;
  }
  if (s->reader && s->recv.empty() && !data.empty()) {
    // Straight into the waiting reader's buffer.
    const std::size_t n = std::min(data.size(), s->read_buffer.size());
    std::memcpy(s->read_buffer.data(), data.data(), n);
    s->recv.append(data.subspan(n));
    s->read_buffer = {};
    std::exchange(s->reader, nullptr)->complete(n);
    consumed(*s, n);
  } else {
    s->recv.append(data);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    s->fin_received = true;
  }
  pump_reader(*s);
  return 0;
}

void ConnectionCore::pump_reader(StreamState& s) {
  if (!s.reader) {
    return;
  }
  if (!s.recv.empty()) {
    const std::size_t n = s.recv.read(s.read_buffer);
    s.read_buffer = {};
    std::exchange(s.reader, nullptr)->complete(n);
    consumed(s, n);
    return;
  }
  Result<std::size_t> result;
  if (s.reset_by_peer) {
    result = std::unexpected(stream_reset_by_peer_error(*s.reset_by_peer));
  } else if (s.fin_received) {
    s.read_to_end = true;
    result = 0;
  } else if (s.read_stopped) {
    result = std::unexpected(stream_read_stopped_error());
  } else if (end_.ended()) {
    result = std::unexpected(*close_error());
  } else if (s.transport_closed) {
    result = std::unexpected(stream_closed_error());
  } else {
    return;
  }
  s.read_buffer = {};
  std::exchange(s.reader, nullptr)->complete(std::move(result));
}

void ConnectionCore::read(const std::shared_ptr<StreamState>& stream, std::span<std::uint8_t> buffer,
                          Pending<std::size_t> pending) {
  auto& s = *stream;
  if (s.reader) {
    pending->complete(std::unexpected(operation_busy_error("read")));
    return;
  }
  if (buffer.empty()) {
    pending->complete(std::size_t{0});
    return;
  }
  s.reader = pending;
  s.read_buffer = buffer;
  std::weak_ptr<StreamState> weak = stream;
  pending->set_on_cancel([weak] {
    if (auto st = weak.lock()) {
      st->reader = nullptr;
      st->read_buffer = {};
    }
  });
  pump_reader(s);
}

Error ConnectionCore::stream_error(const StreamState& s, bool for_write) const {
  if (end_.ended()) {
    return *close_error();
  }
  if (for_write) {
    if (s.stopped_by_peer) return stream_stopped_by_peer_error();
    if (s.write_closed) return stream_reset_locally_error();
    if (s.fin_queued) return stream_finished_error();
  }
  return stream_closed_error();
}

void ConnectionCore::pump_writer(StreamState& s) {
  if (!s.writer) {
    return;
  }
  if (end_.ended() || s.write_closed || s.transport_closed) {
    s.write_rest = {};
    std::exchange(s.writer, nullptr)->complete(std::unexpected(stream_error(s, true)));
    return;
  }
  const std::size_t held = s.send.size();
  const std::size_t space = held < send_buffer_limit_ ? send_buffer_limit_ - held : 0;
  const std::size_t n = std::min(space, s.write_rest.size());
  if (n > 0) {
    s.send.append(s.write_rest.first(n));
    s.write_rest = s.write_rest.subspan(n);
    if (auto it = streams_.find(s.id); it != streams_.end()) {
      queue_for_send(it->second);
    }
    held_bytes_ += n;
  }
  // Held back only while the whole write fit (a writer waiting for room needs the ACKs that
  // sending brings, also when the room is taken by held bytes alone) and while the held bytes
  // are less than one batch of packets.
  const bool hold = s.write_more_follows && s.write_rest.empty() && held_bytes_ < MAX_HELD_BYTES;
  if ((n > 0 || held_bytes_ > 0) && !hold) {
    flush_now();
    if (!s.writer) {
      return;  // the flush found the stream stopped, or the connection ended, and told the writer
    }
  }
  if (s.write_rest.empty()) {
    std::exchange(s.writer, nullptr)->complete({});
  }
}

void ConnectionCore::write(const std::shared_ptr<StreamState>& stream, std::span<const std::uint8_t> data,
                           WriteHint hint, Pending<void> pending) {
  auto& s = *stream;
  if (s.writer) {
    pending->complete(std::unexpected(operation_busy_error("write")));
    return;
  }
  if (end_.ended() || s.write_closed || s.fin_queued || s.transport_closed) {
    pending->complete(std::unexpected(stream_error(s, true)));
    return;
  }
  if (data.empty()) {
    // With `last`, what earlier writes held back (more_follows) leaves now.
    if (hint == WriteHint::last && held_bytes_ > 0) flush_now();
    pending->complete({});
    return;
  }
  s.writer = pending;
  s.write_rest = data;
  s.write_more_follows = hint == WriteHint::more_follows;
  std::weak_ptr<StreamState> weak = stream;
  pending->set_on_cancel([weak] {
    if (auto st = weak.lock()) {
      st->writer = nullptr;
      st->write_rest = {};
    }
  });
  pump_writer(s);
}

void ConnectionCore::queue_for_send(const std::shared_ptr<StreamState>& s) { scheduler_.enqueue(s); }

void ConnectionCore::finish(const std::shared_ptr<StreamState>& stream, Pending<void> pending) {
  auto& s = *stream;
  if (s.fin_queued) {
    pending->complete({});
    return;
  }
  if (end_.ended() || s.write_closed || s.transport_closed) {
    pending->complete(std::unexpected(stream_error(s, true)));
    return;
  }
  if (s.writer) {
    pending->complete(std::unexpected(operation_busy_error("write")));
    return;
  }
  s.fin_queued = true;
  queue_for_send(stream);
  flush_now();
  pending->complete({});
}

void ConnectionCore::reset_stream(const std::shared_ptr<StreamState>& stream, std::uint64_t code) {
  auto& s = *stream;
  if (end_.ended() || s.transport_closed || s.write_closed) {
    return;
  }
  ngtcp2_conn_shutdown_stream_write(conn_, s.id, code);
  s.write_closed = true;
  pump_writer(s);
  schedule_flush();
}

void ConnectionCore::stop_stream(const std::shared_ptr<StreamState>& stream, std::uint64_t code) {
  auto& s = *stream;
  if (s.read_stopped || s.read_to_end) {
    return;
  }
  s.read_stopped = true;
  const std::size_t discarded = s.recv.size();
  s.recv.clear();
  if (!end_.ended()) {
    if (discarded > 0) {
      ngtcp2_conn_extend_max_offset(conn_, discarded);
    }
    if (!s.transport_closed && !s.fin_received && !s.reset_by_peer) {
      ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
    }
    schedule_flush();
  }
  pump_reader(s);
}

void ConnectionCore::drop_stream_handle(const std::shared_ptr<StreamState>& stream) {
  auto& s = *stream;
  s.handle_dropped = true;
  // Unread input: give its credit back, and ask the peer to stop if more may come.
  stop_stream(stream, 0);
  // An open send half ends gracefully: what was written still arrives.
  if (!end_.ended() && !s.write_closed && !s.fin_queued && !s.transport_closed) {
    s.fin_queued = true;
    queue_for_send(stream);
    schedule_flush();
  }
  if (s.transport_closed || end_.ended()) {
    forget_stream(s.id);
  }
}

void ConnectionCore::forget_stream(std::int64_t id) {
  streams_.erase(id);
  std::erase_if(incoming_, [id](const auto& s) { return s->id == id; });
}

int ConnectionCore::on_acked(std::int64_t, std::uint64_t offset, std::uint64_t length, void* stream_user_data) {
  auto* s = static_cast<StreamState*>(stream_user_data);
  if (s == nullptr) {
    return 0;
  }
  s->send.consume_to(offset + length);
  pump_writer(*s);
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
  if (!s->write_closed && !(s->fin_sent && s->send.empty())) {
    // The send half ended without our FIN being acknowledged and without our reset: the peer
    // stopped it.
    s->stopped_by_peer = true;
    s->write_closed = true;
  }
  s->transport_closed = true;
  // ngtcp2 holds no more pointers into the send buffer.
  s->send.clear();
  s->sent = s->send.end();
  pump_reader(*s);
  pump_writer(*s);
  if (s->handle_dropped) {
    forget_stream(stream_id);
  } else {
    // The handle (or the accept queue) keeps the state; the table no longer needs it.
    auto it = streams_.find(stream_id);
    if (it != streams_.end()) {
      bool queued = std::any_of(incoming_.begin(), incoming_.end(), [&](const auto& p) { return p.get() == s; });
      if (!queued) {
        streams_.erase(it);
      }
    }
  }
  return 0;
}

int ConnectionCore::on_stream_reset(std::int64_t, std::uint64_t code, void* stream_user_data) {
  auto* s = static_cast<StreamState*>(stream_user_data);
  if (s == nullptr) {
    return 0;
  }
  s->reset_by_peer = code;
  const std::size_t discarded = s->recv.size();
  s->recv.clear();
  if (discarded > 0) {
    ngtcp2_conn_extend_max_offset(conn_, discarded);
  }
  pump_reader(*s);
  return 0;
}

int ConnectionCore::on_extend_max_stream_data(std::int64_t stream_id, void*) {
  auto s = find_stream(stream_id);
  if (s) {
    s->flow_blocked = false;
    queue_for_send(s);
  }
  return 0;
}

void ConnectionCore::probe_stalled_writers() {
  // ngtcp2 does not report a peer's STOP_SENDING; a stream out of credit would never try to
  // write and learn of it. So every received batch gives each stalled writer one more try.
  for (auto& weak : std::exchange(stalled_, {})) {
    if (auto s = weak.lock(); s && s->writer && s->flow_blocked) {
      s->flow_blocked = false;
      queue_for_send(s);
    }
  }
}

}  // namespace velmora::quic::detail
