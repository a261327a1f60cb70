#include "connection_core.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/defer.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "close_error.hpp"
#include "velmora/base/log.hpp"

namespace velmora::quic::detail {

namespace {

// Room for one GSO batch: the kernel takes at most 64 KiB per send.
constexpr std::size_t TX_CAPACITY = 65535;
constexpr std::size_t MAX_PACKETS_PER_FLUSH = 64;

// Expiries closer than this run as the next handler rather than through a timer.
constexpr ngtcp2_tstamp TIMER_SOON = 100 * NGTCP2_MICROSECONDS;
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

void store_addr(sockaddr_storage& storage, ngtcp2_addr& addr, const sockaddr* sa, socklen_t len) {
  std::memcpy(&storage, sa, len);
  addr.addr = reinterpret_cast<sockaddr*>(&storage);
  addr.addrlen = len;
}

asio::ip::udp::endpoint to_endpoint(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), addr.addr, addr.addrlen);
  ep.resize(addr.addrlen);
  return ep;
}

bool random_fill(std::uint8_t* data, std::size_t len) { return gnutls_rnd(GNUTLS_RND_RANDOM, data, len) == 0; }

}  // namespace

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

ConnectionCore::ConnectionCore(std::shared_ptr<EndpointCore> endpoint, Settings settings)
    : endpoint_(std::move(endpoint)),
      settings_(settings),
      timer_(endpoint_->strand()),
      datagrams_out_(settings.datagram_send_buffer),
      datagrams_in_(settings.datagram_receive_buffer),
      tx_buffer_(std::make_unique<std::uint8_t[]>(TX_CAPACITY)) {
  conn_ref_.user_data = this;
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionCore*>(ref->user_data)->conn_; };
}

ConnectionCore::~ConnectionCore() {
  // Streams hand their chunks back to pool_ as they go; drop them before the pool.
  send_ring_.clear();
  incoming_.clear();
  streams_.clear();
  if (conn_ != nullptr) {
    ngtcp2_conn_del(conn_);
  }
  if (tls_ != nullptr) {
    gnutls_deinit(tls_);
  }
}

void ConnectionCore::fill_settings(ngtcp2_settings& s) const {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  // No handshake timeout of our own: an unanswered handshake ends at the idle timeout.
  s.handshake_timeout = UINT64_MAX;
  s.max_window = settings_.max_connection_receive_window;
  s.max_stream_window = settings_.max_stream_receive_window;
}

void ConnectionCore::fill_transport_params(ngtcp2_transport_params& p) const {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = settings_.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = settings_.stream_receive_window;
  p.initial_max_stream_data_uni = settings_.stream_receive_window;
  p.initial_max_data = settings_.connection_receive_window;
  p.initial_max_streams_bidi = settings_.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = settings_.max_concurrent_uni_streams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(settings_.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.max_datagram_frame_size = settings_.max_datagram_frame_size;
  p.max_udp_payload_size = MAX_RECEIVED_PACKET;
}

Result<void> ConnectionCore::start_client(const ngtcp2_addr& remote, std::string_view server_name,
                                          std::shared_ptr<const tls::ClientConfig> config) {
  client_config_ = std::move(config);
  store_addr(remote_storage_, remote_addr_, remote.addr, remote.addrlen);
  remote_endpoint_ = to_endpoint(remote_addr_);

  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = CLIENT_INITIAL_DCID_LEN;
  scid.datalen = SERVER_CID_LEN;
  if (!random_fill(dcid.data, dcid.datalen) || !random_fill(scid.data, scid.datalen)) {
    return fail("failed to generate a connection ID");
  }
  ngtcp2_settings s;
  fill_settings(s);
  ngtcp2_transport_params p;
  fill_transport_params(p);
  ngtcp2_path path{endpoint_->local_addr(), remote_addr_, nullptr};
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &client_callbacks(), &s, &p,
                                  nullptr, this);
  if (rv != 0) {
    return fail(transport_failure_error(rv));
  }
  if (auto r = create_tls_client(server_name); !r) {
    return r;
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (settings_.keep_alive_interval.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(settings_.keep_alive_interval.count()) * NGTCP2_MILLISECONDS);
  }
  flush();
  return {};
}

Result<void> ConnectionCore::start_server(const ngtcp2_addr& remote, const ngtcp2_pkt_hd& hd,
                                          std::shared_ptr<const tls::ServerConfig> config) {
  server_ = true;
  server_config_ = std::move(config);
  store_addr(remote_storage_, remote_addr_, remote.addr, remote.addrlen);
  remote_endpoint_ = to_endpoint(remote_addr_);

  ngtcp2_cid scid{};
  scid.datalen = SERVER_CID_LEN;
  if (!random_fill(scid.data, scid.datalen)) {
    return fail("failed to generate a connection ID");
  }
  ngtcp2_settings s;
  fill_settings(s);
  ngtcp2_transport_params p;
  fill_transport_params(p);
  p.original_dcid = hd.dcid;
  p.stateless_reset_token_present = 1;
  if (!random_fill(p.stateless_reset_token, sizeof(p.stateless_reset_token))) {
    return fail("failed to generate a stateless reset token");
  }
  ngtcp2_path path{endpoint_->local_addr(), remote_addr_, nullptr};
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &server_callbacks(), &s, &p, nullptr,
                                  this);
  if (rv != 0) {
    return fail(transport_failure_error(rv));
  }
  if (auto r = create_tls_server(); !r) {
    return r;
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (settings_.keep_alive_interval.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(settings_.keep_alive_interval.count()) * NGTCP2_MILLISECONDS);
  }
  auto self = shared_from_this();
  for (const auto& key : {CidKey::of(hd.dcid), CidKey::of(scid)}) {
    routes_.push_back(key);
    endpoint_->add_route(key, self);
  }
  return {};
}

Result<void> ConnectionCore::create_tls_client(std::string_view server_name) {
  int rv = gnutls_init(&tls_, GNUTLS_CLIENT);
  if (rv != 0) {
    return fail(Error(gnutls_strerror(rv)).context("failed to create the TLS session"));
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) {
    return fail("failed to prepare the TLS session for QUIC");
  }
  if (auto r = tls::configure_client_session(tls_, *client_config_, server_name, tls::QUIC_EXTRA_PRIORITY); !r) {
    return r;
  }
  gnutls_session_set_ptr(tls_, &conn_ref_);
  return {};
}

Result<void> ConnectionCore::create_tls_server() {
  int rv = gnutls_init(&tls_, GNUTLS_SERVER);
  if (rv != 0) {
    return fail(Error(gnutls_strerror(rv)).context("failed to create the TLS session"));
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) {
    return fail("failed to prepare the TLS session for QUIC");
  }
  if (auto r = tls::configure_server_session(tls_, *server_config_, tls::QUIC_EXTRA_PRIORITY); !r) {
    return r;
  }
  gnutls_session_set_ptr(tls_, &conn_ref_);
  return {};
}

// ---- packets in ----

void ConnectionCore::read_packet(const ngtcp2_addr& remote, std::span<const std::uint8_t> packet) {
  if (closed_) {
    return;
  }
  ngtcp2_path path{endpoint_->local_addr(), remote, nullptr};
  ngtcp2_pkt_info pi{};
  processing_ = true;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), now_ns());
  processing_ = false;
  if (rv == 0) {
    return;
  }
  auto self = shared_from_this();
  switch (rv) {
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    case NGTCP2_ERR_DRAINING: {
      if (stateless_reset_) {
        end(stateless_reset_error(), false, nullptr);
      } else {
        ngtcp2_connection_close_error ccerr{};
        ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
        end(peer_closed_error(ccerr), false, nullptr);
      }
      return;
    }
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      end(version_negotiation_error(), false, nullptr);
      return;
    case NGTCP2_ERR_DROP_CONN:
      end(transport_failure_error(rv), false, nullptr);
      return;
    case NGTCP2_ERR_CRYPTO: {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error ccerr{};
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      end(tls_failure_error(tls_, alert), true, &ccerr);
      return;
    }
    default:
      fail_with_liberr(rv);
      return;
  }
}

void ConnectionCore::after_read() {
  if (!closed_) {
    probe_stalled_writers();
    flush();
  }
}

void ConnectionCore::fail_with_liberr(int liberr) {
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  end(transport_failure_error(liberr), true, &ccerr);
}

// ---- packets out ----

void ConnectionCore::flush_now() {
  // Inside packet processing the flush at its end sends everything; elsewhere (an application
  // write on the strand) sending at once saves a trip through the scheduler.
  if (processing_) {
    return;
  }
  flush();
}

void ConnectionCore::schedule_flush() {
  if (flush_scheduled_ || closed_) {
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

bool ConnectionCore::send_pending_tx() {
  while (tx_sent_ < tx_len_) {
    const std::size_t n = endpoint_->send(tx_remote_, {tx_buffer_.get() + tx_sent_, tx_len_ - tx_sent_}, tx_segment_);
    if (n == 0) {
      if (!tx_blocked_) {
        tx_blocked_ = true;
        endpoint_->wait_writable([weak = weak_from_this()] {
          if (auto self = weak.lock()) {
            self->tx_blocked_ = false;
            self->flush();
          }
        });
      }
      return false;
    }
    tx_sent_ += n;
  }
  tx_sent_ = tx_len_ = 0;
  return true;
}

bool ConnectionCore::send_run(std::size_t len, std::size_t segment) {
  tx_len_ = len;
  tx_segment_ = segment;
  tx_sent_ = 0;
  return send_pending_tx();
}

void ConnectionCore::flush() {
  if (closed_ || conn_ == nullptr || tx_blocked_ || processing_) {
    return;
  }
  // Writers completed from inside the loop must not start another flush.
  processing_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{processing_};
  if (!send_pending_tx()) {
    return;
  }
  const ngtcp2_tstamp ts = now_ns();
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  const std::size_t max_packets = std::clamp<std::size_t>(quantum / max_udp, 1, MAX_PACKETS_PER_FLUSH);

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  // Packets are written one after another into tx_buffer_; a run of equal-size packets (the last
  // may be shorter) leaves in one send, which the kernel splits (UDP GSO).
  std::size_t packets = 0;
  std::size_t off = 0;
  std::size_t segment = 0;
  bool blocked = false;
  while (packets < max_packets) {
    if (off + max_udp > TX_CAPACITY) {
      if (!send_run(off, segment)) {
        blocked = true;
        break;
      }
      off = 0;
    }
    const ngtcp2_ssize n = write_packet(tx_buffer_.get() + off, max_udp, ps, ts);
    if (n < 0) {
      return;  // the connection ended
    }
    if (n == 0) {
      break;
    }
    const auto len = static_cast<std::size_t>(n);
    if (off > 0 && len > segment) {
      // A larger packet (a path MTU probe) cannot join the run: send the run first.
      if (!send_run(off, segment)) {
        blocked = true;  // the probe is lost; PMTUD tries again
        break;
      }
      std::memmove(tx_buffer_.get(), tx_buffer_.get() + off, len);
      off = 0;
    }
    if (off == 0) {
      store_addr(tx_remote_storage_, tx_remote_, ps.path.remote.addr, ps.path.remote.addrlen);
      segment = len;
    }
    off += len;
    ++packets;
    if (len < segment) {
      if (!send_run(off, segment)) {
        blocked = true;
        break;
      }
      off = 0;
    }
  }
  if (!blocked && off > 0) {
    send_run(off, segment);
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  update_datagram_limit();
  arm_timer();
}

ngtcp2_ssize ConnectionCore::write_packet(std::uint8_t* dest, std::size_t destlen, ngtcp2_path_storage& ps,
                                          ngtcp2_tstamp ts) {
  for (;;) {
    // Datagrams and stream data take turns packet by packet, so that neither starves the other.
    std::size_t dg_size = 0;
    const bool have_datagram = established_ && datagrams_out_.front_size(dg_size);
    const bool streams_ready = !send_ring_.empty();
    if (have_datagram && (prefer_datagram_ || !streams_ready)) {
      if (dg_size > max_datagram_size_.load(std::memory_order_relaxed)) {
        std::vector<std::uint8_t> dropped;
        datagrams_out_.pop(dropped);
        continue;
      }
      ngtcp2_ssize n = 0;
      int accepted = 0;
      datagrams_out_.with_front([&](std::span<const std::uint8_t> d) {
        ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
        // ngtcp2 wants no empty pieces: an empty datagram is a frame with no data vector.
        n = ngtcp2_conn_writev_datagram(conn_, &ps.path, nullptr, dest, destlen, &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, d.empty() ? 0 : 1, ts);
        // A datagram the peer cannot take is dropped, never a reason to close.
        return accepted != 0 || n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE;
      });
      prefer_datagram_ = false;
      if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        continue;
      }
      if (n < 0) {
        fail_with_liberr(static_cast<int>(n));
        return -1;
      }
      return n;
    }

    if (streams_ready) {
      const bool conn_blocked = ngtcp2_conn_get_max_data_left(conn_) == 0;
      auto s = send_ring_.front();
      send_ring_.pop_front();
      s->in_send_ring = false;
      if (s->transport_closed || !s->wants_to_send() || s->flow_blocked) {
        continue;
      }
      if (conn_blocked && s->has_unsent()) {
        // Out of connection credit: the stream waits at the front for MAX_DATA; send the rest.
        send_ring_.push_front(s);
        s->in_send_ring = true;
        prefer_datagram_ = true;
        if (have_datagram) {
          continue;
        }
        // Control frames only.
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, nullptr, dest, destlen, nullptr,
                                                   NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
        if (n < 0) {
          fail_with_liberr(static_cast<int>(n));
          return -1;
        }
        return n;
      }
      std::array<ngtcp2_vec, 8> vecs;
      const std::size_t count = s->send.view_from(s->sent, std::span<ngtcp2_vec>(vecs));
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < count; ++i) {
        total += vecs[i].len;
      }
      const bool all = s->sent + total == s->send.end();
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s->fin_queued && all) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize accepted = -1;
      ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, nullptr, dest, destlen, &accepted, flags, s->id,
                                                 vecs.data(), count, ts);
      if (accepted >= 0) {
        s->sent += static_cast<std::uint64_t>(accepted);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->send.end()) {
          s->fin_sent = true;
        }
      }
      prefer_datagram_ = true;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->flow_blocked = true;
        if (s->writer) {
          stalled_.push_back(s);
        }
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // We did not reset it, so the peer asked us to stop (ngtcp2 answered with a reset).
        s->stopped_by_peer = true;
        s->write_closed = true;
        pump_writer(*s);
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // The packet has room left: it all fit; go on with the next source.
        queue_for_send(s);
        continue;
      }
      if (n < 0) {
        fail_with_liberr(static_cast<int>(n));
        return -1;
      }
      if (s->wants_to_send()) {
        if (accepted < 0) {
          // Nothing of ours fit in this packet (it carried other frames): keep our turn.
          send_ring_.push_front(s);
          s->in_send_ring = true;
        } else {
          queue_for_send(s);
        }
      }
      return n;
    }

    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, nullptr, dest, destlen, nullptr,
                                               NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
    if (n < 0) {
      fail_with_liberr(static_cast<int>(n));
      return -1;
    }
    return n;
  }
}

void ConnectionCore::arm_timer() {
  if (closed_) {
    return;
  }
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) {
    return;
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
  if (expiry + TIMER_SLACK >= timer_deadline_) {
    return;  // the armed timer fires first, or late by at most the slack, and re-arms
  }
  timer_deadline_ = expiry;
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
  if (closed_) {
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

void ConnectionCore::update_datagram_limit() {
  std::size_t limit = 0;
  if (established_ && !closed_) {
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
  max_datagram_size_.store(limit, std::memory_order_relaxed);
}

// ---- the end ----

void ConnectionCore::end(Error error, bool send_close, const ngtcp2_connection_close_error* ccerr) {
  if (closed_) {
    return;
  }
  auto self = shared_from_this();
  // The end is visible to other threads before the peer can hear of it: a peer that reacts to our
  // close must never find us still taking datagrams or reporting no error.
  {
    std::lock_guard lock(shared_mutex_);
    close_error_ = error;
  }
  closed_flag_.store(true);
  max_datagram_size_.store(0);
  if (send_close && conn_ != nullptr && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
    ngtcp2_connection_close_error fallback;
    ngtcp2_connection_close_error_default(&fallback);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, buf.data(), buf.size(),
                                                        ccerr != nullptr ? ccerr : &fallback, now_ns());
    if (n > 0) {
      endpoint_->send(ps.path.remote, {buf.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
    }
  }
  closed_ = true;
  timer_.cancel();
  datagrams_out_.clear();
  fail_all_pending(error);
  for (const auto& key : routes_) {
    endpoint_->remove_route(key);
  }
  routes_.clear();
  endpoint_->detach(this);
}

void ConnectionCore::fail_all_pending(const Error& error) {
  if (handshake_waiter_) {
    std::exchange(handshake_waiter_, nullptr)->complete(std::unexpected(error));
  }
  for (auto& [id, s] : streams_) {
    pump_reader(*s);
    if (s->writer) {
      s->write_rest = {};
      std::exchange(s->writer, nullptr)->complete(std::unexpected(error));
    }
  }
  for (auto& p : std::exchange(acceptors_, {})) {
    p->complete(std::unexpected(error));
  }
  for (auto& p : std::exchange(openers_, {})) {
    p->complete(std::unexpected(error));
  }
  if (datagram_reader_) {
    std::exchange(datagram_reader_, nullptr)->complete(std::unexpected(error));
  }
  if (datagram_reader_into_) {
    datagram_read_buffer_ = {};
    std::exchange(datagram_reader_into_, nullptr)->complete(std::unexpected(error));
  }
  for (auto& p : std::exchange(close_waiters_, {})) {
    p->complete(error);
  }
}

void ConnectionCore::close_by_application(std::uint64_t code, std::string reason) {
  if (closed_) {
    return;
  }
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  end(locally_closed_error(), established_ || server_, &ccerr);
}

void ConnectionCore::wait_closed(Pending<Error> pending) {
  if (closed_) {
    std::lock_guard lock(shared_mutex_);
    pending->complete(*close_error_);
    return;
  }
  close_waiters_.push_back(std::move(pending));
}

std::optional<Error> ConnectionCore::close_error() const {
  std::lock_guard lock(shared_mutex_);
  return close_error_;
}

asio::ip::udp::endpoint ConnectionCore::remote_endpoint() const { return remote_endpoint_; }

ConnectionStats ConnectionCore::stats() const {
  ConnectionStats st;
  st.datagram_send_queue_bytes = datagrams_out_.bytes();
  st.datagram_receive_queue_bytes = datagrams_in_.bytes();
  st.datagrams_dropped_sending = datagrams_out_.dropped();
  st.datagrams_dropped_receiving = datagrams_in_.dropped();
  st.stream_buffer_bytes = pool_.in_use() * CHUNK_SIZE;
  st.packets_lost = sampled_lost_packets_.load(std::memory_order_relaxed);
  st.smoothed_rtt_us = sampled_rtt_us_.load(std::memory_order_relaxed);
  return st;
}

ConnectionStats ConnectionCore::sample_stats() {
  if (conn_ != nullptr && !closed_) {
    ngtcp2_conn_stat cstat{};
    ngtcp2_conn_get_conn_stat(conn_, &cstat);
    sampled_rtt_us_.store(cstat.smoothed_rtt / NGTCP2_MICROSECONDS, std::memory_order_relaxed);
    std::uint64_t lost = closed_streams_lost_packets_ + lost_datagram_packets_;
    for (const auto& [id, stream] : streams_) lost += ngtcp2_conn_get_stream_loss_count(conn_, id);
    sampled_lost_packets_.store(lost, std::memory_order_relaxed);
  }
  return stats();
}

// ---- handshake ----

void ConnectionCore::wait_established(Pending<void> pending) {
  if (established_) {
    pending->complete({});
    return;
  }
  if (closed_) {
    pending->complete(std::unexpected(*close_error()));
    return;
  }
  handshake_waiter_ = std::move(pending);
}

int ConnectionCore::on_handshake_completed() {
  established_ = true;
  update_datagram_limit();
  if (handshake_waiter_) {
    std::exchange(handshake_waiter_, nullptr)->complete({});
  }
  if (server_) {
    endpoint_->on_established(shared_from_this());
  }
  return 0;
}

// ---- streams ----

std::shared_ptr<StreamState> ConnectionCore::find_stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void ConnectionCore::open_stream(Pending<std::shared_ptr<StreamState>> pending) {
  if (closed_) {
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
    while (!self->openers_.empty() && !self->closed_) {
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
  if (closed_) {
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
  if (n == 0 || closed_) {
    return;
  }
  if (!s.transport_closed) {
    ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  }
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

int ConnectionCore::on_stream_data(std::int64_t stream_id, std::uint32_t flags, std::span<const std::uint8_t> data,
                                   void* stream_user_data) {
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
  } else if (closed_) {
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
  if (closed_) {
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
  if (closed_ || s.write_closed || s.transport_closed) {
    s.write_rest = {};
    std::exchange(s.writer, nullptr)->complete(std::unexpected(stream_error(s, true)));
    return;
  }
  const std::size_t held = s.send.size();
  const std::size_t space = held < settings_.stream_send_buffer ? settings_.stream_send_buffer - held : 0;
  const std::size_t n = std::min(space, s.write_rest.size());
  if (n > 0) {
    s.send.append(s.write_rest.first(n));
    s.write_rest = s.write_rest.subspan(n);
    if (auto it = streams_.find(s.id); it != streams_.end()) {
      queue_for_send(it->second);
    }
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
                           Pending<void> pending) {
  auto& s = *stream;
  if (s.writer) {
    pending->complete(std::unexpected(operation_busy_error("write")));
    return;
  }
  if (closed_ || s.write_closed || s.fin_queued || s.transport_closed) {
    pending->complete(std::unexpected(stream_error(s, true)));
    return;
  }
  if (data.empty()) {
    pending->complete({});
    return;
  }
  s.writer = pending;
  s.write_rest = data;
  std::weak_ptr<StreamState> weak = stream;
  pending->set_on_cancel([weak] {
    if (auto st = weak.lock()) {
      st->writer = nullptr;
      st->write_rest = {};
    }
  });
  pump_writer(s);
}

void ConnectionCore::queue_for_send(const std::shared_ptr<StreamState>& s) {
  if (!s->in_send_ring && !s->flow_blocked && s->wants_to_send() && !s->transport_closed) {
    s->in_send_ring = true;
    send_ring_.push_back(s);
  }
}

void ConnectionCore::finish(const std::shared_ptr<StreamState>& stream, Pending<void> pending) {
  auto& s = *stream;
  if (s.fin_queued) {
    pending->complete({});
    return;
  }
  if (closed_ || s.write_closed || s.transport_closed) {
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
  if (closed_ || s.transport_closed || s.write_closed) {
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
  if (!closed_) {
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
  if (!closed_ && !s.write_closed && !s.fin_queued && !s.transport_closed) {
    s.fin_queued = true;
    queue_for_send(stream);
    schedule_flush();
  }
  if (s.transport_closed || closed_) {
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

// ---- datagrams ----

Result<void> ConnectionCore::queue_datagram(std::span<const std::uint8_t> data) {
  if (closed_flag_.load()) {
    return fail(close_error().value_or(locally_closed_error()));
  }
  const std::size_t limit = max_datagram_size_.load(std::memory_order_relaxed);
  if (limit == 0) {
    return fail(datagrams_unsupported_error());
  }
  if (data.size() > limit) {
    return fail(datagram_too_large_error(data.size(), limit));
  }
  datagrams_out_.push(data);
  if (!datagram_flush_requested_.exchange(true)) {
    asio::defer(strand(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->datagram_flush_requested_.store(false);
        self->flush();
      }
    });
  }
  return {};
}

int ConnectionCore::on_datagram(std::span<const std::uint8_t> data) {
  if (datagram_reader_) {
    std::exchange(datagram_reader_, nullptr)->complete(std::vector<std::uint8_t>(data.begin(), data.end()));
    return 0;
  }
  if (datagram_reader_into_) {
    const std::size_t n = std::min(data.size(), datagram_read_buffer_.size());
    if (n > 0) {
      std::memcpy(datagram_read_buffer_.data(), data.data(), n);
    }
    datagram_read_buffer_ = {};
    std::exchange(datagram_reader_into_, nullptr)->complete(data.size());
    return 0;
  }
  datagrams_in_.push(data);
  return 0;
}

void ConnectionCore::receive_datagram(Pending<std::vector<std::uint8_t>> pending) {
  std::vector<std::uint8_t> out;
  if (datagrams_in_.pop(out)) {
    pending->complete(std::move(out));
    return;
  }
  if (closed_) {
    pending->complete(std::unexpected(*close_error()));
    return;
  }
  if (datagram_reader_ || datagram_reader_into_) {
    pending->complete(std::unexpected(operation_busy_error("datagram receive")));
    return;
  }
  pending->set_on_cancel([this] { datagram_reader_ = nullptr; });
  datagram_reader_ = std::move(pending);
}

void ConnectionCore::receive_datagram_into(std::span<std::uint8_t> buffer, Pending<std::size_t> pending) {
  bool got = false;
  std::size_t size = 0;
  datagrams_in_.with_front([&](std::span<const std::uint8_t> d) {
    const std::size_t n = std::min(d.size(), buffer.size());
    if (n > 0) {
      std::memcpy(buffer.data(), d.data(), n);
    }
    size = d.size();
    got = true;
    return true;
  });
  if (got) {
    pending->complete(size);
    return;
  }
  if (closed_) {
    pending->complete(std::unexpected(*close_error()));
    return;
  }
  if (datagram_reader_ || datagram_reader_into_) {
    pending->complete(std::unexpected(operation_busy_error("datagram receive")));
    return;
  }
  pending->set_on_cancel([this] {
    datagram_reader_into_ = nullptr;
    datagram_read_buffer_ = {};
  });
  datagram_read_buffer_ = buffer;
  datagram_reader_into_ = std::move(pending);
}

// ---- connection IDs ----

int ConnectionCore::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  if (!random_fill(cid->data, cidlen) || !random_fill(token, NGTCP2_STATELESS_RESET_TOKENLEN)) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cid->datalen = cidlen;
  if (server_) {
    auto key = CidKey::of(*cid);
    routes_.push_back(key);
    endpoint_->add_route(key, shared_from_this());
  }
  return 0;
}

int ConnectionCore::on_remove_connection_id(const ngtcp2_cid* cid) {
  if (server_) {
    auto key = CidKey::of(*cid);
    std::erase(routes_, key);
    endpoint_->remove_route(key);
  }
  return 0;
}

}  // namespace velmora::quic::detail
