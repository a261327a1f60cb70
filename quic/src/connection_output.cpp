// Packets out: when the connection flushes (the packet writer fills the packets), the hold of a
// lone acknowledgement, and the connection's one timer.
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <optional>

#include "close_error.hpp"
#include "connection_core.hpp"

namespace velmora::quic::detail {

namespace {

// Expiries closer than this run as the next handler rather than through a timer.
constexpr ngtcp2_tstamp TIMER_SOON = 100 * NGTCP2_MICROSECONDS;
// How long the acknowledgement of a lone packet may wait for an answer to carry it. ngtcp2 holds
// it for an eighth of the round trip, a few microseconds on a fast path: less than a relayed
// game message takes to be answered by the server, so each message cost an acknowledgement-only
// packet each way. Well below the 25 ms the peer allows for (max_ack_delay), so its loss
// detection is unchanged.
constexpr ngtcp2_tstamp ACK_HOLD = 1 * NGTCP2_MILLISECONDS;
// An armed timer is left alone when a new expiry is earlier by less than this: loss and ACK
// timers are milliseconds long, and each re-arm costs a system call or two.
constexpr ngtcp2_tstamp TIMER_SLACK = 250 * NGTCP2_MICROSECONDS;

// Bytes of a short-header packet around a DATAGRAM frame's payload, counted generously: the
// first byte, the peer's connection ID, a 4-byte packet number, the 16-byte AEAD tag, and the
// frame's type and 2-byte length.
std::size_t datagram_overhead(std::size_t dcid_len) { return 1 + dcid_len + 4 + 16 + 1 + 2; }

std::size_t varint_len(std::uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < 1073741824) return 4;
  return 8;
}

}  // namespace

void ConnectionCore::flush_now() {
  // Inside packet processing the flush at its end sends everything; elsewhere (an application
  // write on the strand) sending at once saves a trip through the scheduler.
  if (processing_) {
    return;
  }
  flush();
}

void ConnectionCore::schedule_flush() {
  if (flush_scheduled_ || end_.ended()) {
    return;
  }
  flush_scheduled_ = true;
  asio::defer(strand(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->flush_scheduled_ = false;
      self->flush();
    }
  });
}

void ConnectionCore::flush_after_queued() {
  if (flush_scheduled_ || end_.ended()) {
    return;
  }
  flush_scheduled_ = true;
  // Through the thread's own queue rather than the strand's: the strand would run it as soon as
  // the current handler returns, before the readers and writers that this batch completed.
  asio::post(strand().get_inner_executor(), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    asio::dispatch(self->strand(), [self] {
      self->flush_scheduled_ = false;
      self->flush_after_batch();
    });
  });
}

void ConnectionCore::flush_after_batch() {
  // ngtcp2 acknowledges every second packet at once; a lone one with data (a game message) waits
  // here until the relay writes the answer, which carries the acknowledgement, or until the
  // hold ends, whichever comes first.
  const ngtcp2_tstamp now = now_ns();
  if (may_hold_ack(now)) {
    if (ack_hold_until_ == 0) {
      ack_hold_until_ = now + ACK_HOLD;
    }
    arm_timer();
    return;
  }
  flush();
}

bool ConnectionCore::may_hold_ack(ngtcp2_tstamp now) const {
  if (!established_ || end_.ended() || data_reads_since_send_ != 1 || writer_.has_own_data() || tx_.blocked()) {
    return false;
  }
  // Something due within the hold is the acknowledgement (we have nothing else to send). Nothing
  // due that soon: ngtcp2 already waits longer than the hold (a slow path), and holding gains
  // nothing.
  return ngtcp2_conn_get_expiry(conn_) < now + ACK_HOLD;
}

void ConnectionCore::wait_for_socket() {
  host_->wait_writable([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->tx_.writable();
      self->flush();
    }
  });
}

void ConnectionCore::flush() {
  if (end_.ended() || conn_ == nullptr || tx_.blocked() || processing_) {
    return;
  }
  // Writers completed from inside the loop must not start another flush.
  processing_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{processing_};
  if (!tx_.send_waiting()) {
    return;
  }
  held_bytes_ = 0;
  // A flush sends what ngtcp2 has due, a held acknowledgement too.
  const ngtcp2_tstamp held_until = std::exchange(ack_hold_until_, 0);
  const ngtcp2_tstamp ts = now_ns();
  if (!write_packets(ts)) {
    return;  // the connection ended
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  update_datagram_limit();
  if (ts >= send_buffer_limit_due_) {
    update_send_buffer_limit(ts);
  }
  if (held_until > ts && !writer_.has_own_data() && ngtcp2_conn_get_expiry(conn_) < held_until) {
    // An answer that came sooner than ngtcp2's own acknowledgement delay went without the
    // acknowledgement: it stays held, to the same end, for the next packet to carry.
    ack_hold_until_ = held_until;
  }
  arm_timer();
}

bool ConnectionCore::write_packets(ngtcp2_tstamp ts) {
  const auto written = writer_.write(conn_, ts, established_);
  if (written.packets > 0) {
    // Whatever was pending to acknowledge went with these packets.
    data_reads_since_send_ = 0;
  }
  if (written.liberr != 0) {
    fail_with_liberr(written.liberr);
    return false;
  }
  return true;
}

void ConnectionCore::arm_timer() {
  if (end_.ended()) {
    return;
  }
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) {
    return;
  }
  const bool for_hold = ack_hold_until_ > expiry;
  if (for_hold) {
    // An acknowledgement is held: whatever ngtcp2 has due waits with it, for at most ACK_HOLD.
    expiry = ack_hold_until_;
  }
  const ngtcp2_tstamp now = now_ns();
  if (expiry <= now + TIMER_SOON) {
    // Due now or nearly (pacing, mostly): run it as the next handler instead of programming a
    // timer; re-programming the system timer costs more than the wait itself on virtual machines.
    if (!expiry_soon_) {
      expiry_soon_ = true;
      asio::defer(strand(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->expiry_soon_ = false;
          self->on_timer();
        }
      });
    }
    return;
  }
  if (expiry + TIMER_SLACK >= timer_deadline_ && (for_hold || !timer_for_hold_)) {
    // The armed timer fires first, or late by at most the slack, and re-arms. One armed for a
    // hold that has ended (the answer carried the acknowledgement) is moved instead: it would
    // wake the loop for nothing.
    return;
  }
  timer_deadline_ = expiry;
  timer_for_hold_ = for_hold;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([weak = weak_from_this(), expiry](std::error_code ec) {
    auto self = weak.lock();
    if (!self || ec) {
      return;
    }
    if (self->timer_deadline_ == expiry) {
      self->timer_deadline_ = UINT64_MAX;
      self->on_timer();
    }
  });
}

void ConnectionCore::on_timer() {
  if (end_.ended()) {
    return;
  }
  auto self = shared_from_this();
  processing_ = true;
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
  processing_ = false;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end(idle_timeout_error(), false, nullptr);
    return;
  }
  if (rv != 0) {
    fail_with_liberr(rv);
    return;
  }
  flush();
  arm_timer();
}

void ConnectionCore::update_send_buffer_limit(ngtcp2_tstamp now) {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  const std::uint64_t floor = settings_.stream_send_buffer;
  const std::uint64_t cap = std::max<std::uint64_t>(settings_.max_stream_send_buffer, floor);
  send_buffer_limit_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(2 * stat.cwnd, floor, cap));
  // Before the first round trip is measured the window grows with every acknowledgement.
  const bool measured = stat.min_rtt != UINT64_MAX;
  send_buffer_limit_due_ = measured ? now + stat.smoothed_rtt : now;
}

void ConnectionCore::update_datagram_limit() {
  std::size_t limit = 0;
  if (established_ && !end_.ended()) {
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
    if (remote != nullptr && remote->max_datagram_frame_size > 0) {
      const std::uint64_t frame = remote->max_datagram_frame_size;
      const std::uint64_t by_frame = frame > 1 + varint_len(frame) ? frame - 1 - varint_len(frame) : 0;
      const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
      const std::size_t overhead = datagram_overhead(ngtcp2_conn_get_dcid(conn_)->datalen);
      const std::size_t by_path = path > overhead ? path - overhead : 0;
      limit = static_cast<std::size_t>(std::min<std::uint64_t>(by_frame, by_path));
    }
  }
  datagrams_.set_max_size(limit);
}

}  // namespace velmora::quic::detail
