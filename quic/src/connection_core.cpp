/*
 * Drives one ngtcp2 connection from its start to its end. A start method creates the ngtcp2
 * connection, then the TLS session, and links the two; after that `read_packet` feeds packets in,
 * ngtcp2's callbacks change the state, and `after_read` lets the answers out. Fatal read errors, a
 * close by the peer and a local close all meet in `end`, which takes effect once: it publishes the
 * error, completes what is waiting and leaves the host. A server connection also mirrors in
 * `routes_` the connection IDs it has registered with the host, so that it can withdraw them.
 */
#include "connection_core.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "close_error.hpp"

namespace velmora::quic::detail {

namespace {

// An `ngtcp2_addr` only points at its address, so the bytes are copied into storage that must
// outlive `addr` and stay in place. `len` must fit in `sockaddr_storage`.
void store_addr(sockaddr_storage& storage, ngtcp2_addr& addr, const sockaddr* sa, socklen_t len) {
  std::memcpy(&storage, sa, len);
  addr.addr = reinterpret_cast<sockaddr*>(&storage);
  addr.addrlen = len;
}

asio::ip::udp::endpoint to_endpoint(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint ep;
  // The raw copy brings the address family along, so IPv4 and IPv6 need no separate branches.
  std::memcpy(ep.data(), addr.addr, addr.addrlen);
  ep.resize(addr.addrlen);
  return ep;
}

// On false the bytes must not be used; the callers give up on the start or the new ID.
bool random_fill(std::uint8_t* data, std::size_t len) { return gnutls_rnd(GNUTLS_RND_RANDOM, data, len) == 0; }

}  // namespace


// The steady clock does not jump when the system time is set, and ngtcp2 needs timestamps that
// never go backwards. Each time given to ngtcp2 must come from this same clock.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The streams receive this object twice, once as ReceiveFlow and once as SendFlow. The send
// callback keeps a bare host pointer, which holds because `host_` is declared before `tx_` and so
// is destroyed after it.
ConnectionCore::ConnectionCore(std::shared_ptr<ConnectionHost> host, Settings settings)
    : host_(std::move(host)),
      strand_(host_->strand()),
      settings_(settings),
      timer_(strand_),
      streams_(end_, *this, *this),
      datagrams_(settings.datagram_send_buffer, settings.datagram_receive_buffer, end_),
      tx_([host = host_.get()](const ngtcp2_addr& remote, std::span<const std::uint8_t> data,
                               std::size_t segment) { return host->send(remote, data, segment); },
          [this] { wait_for_socket(); }),
      writer_(tx_, datagrams_, streams_) {
  // ngtcp2's TLS glue finds the connection through this reference. `conn_` is read at each call,
  // so the reference can be set up before the connection exists, but this object must not move.
  conn_ref_.user_data = this;
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionCore*>(ref->user_data)->conn_; };
}

ConnectionCore::~ConnectionCore() {
  // Streams hand their chunks back to the streams' pool as they go; drop them before the pool.
  writer_.clear();
  streams_.clear();
  // Either pointer may still be null if a start failed early. The connection goes before the TLS
  // session it refers to, and the client credentials, being a member, are released after both.
  if (conn_ != nullptr) {
    ngtcp2_conn_del(conn_);
  }
  if (tls_ != nullptr) {
    gnutls_deinit(tls_);
  }
}

// The congestion weight scales the payload unit: weights 0 and 1 both give one MAX_SENT_PACKET,
// and 3 gives three of them.
void ConnectionCore::fill_settings(ngtcp2_settings& s) const {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  // No handshake timeout of our own: an unanswered handshake ends at the idle timeout.
  s.handshake_timeout = UINT64_MAX;
  // These are ceilings up to which ngtcp2 may grow the receive windows; the starting sizes are set
  // in `fill_transport_params`.
  s.max_window = settings_.max_connection_receive_window;
  s.max_stream_window = settings_.max_stream_receive_window;
  // ngtcp2 counts the window in this unit; what it writes stays within the path's packet size.
  s.max_tx_udp_payload_size = std::max<std::size_t>(settings_.congestion_weight, 1) * MAX_SENT_PACKET;
  switch (settings_.congestion) {
    case Congestion::cubic: s.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
    case Congestion::bbr: s.cc_algo = NGTCP2_CC_ALGO_BBR; break;
    case Congestion::bbr2: s.cc_algo = NGTCP2_CC_ALGO_BBR2; break;
  }
}

// These values are announced to the peer and limit what it may send us, not what we may send.
void ConnectionCore::fill_transport_params(ngtcp2_transport_params& p) const {
  ngtcp2_transport_params_default(&p);
  // Local, remote and unidirectional streams get the same window, so the side that opened a stream
  // makes no difference to its credit.
  p.initial_max_stream_data_bidi_local = settings_.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = settings_.stream_receive_window;
  p.initial_max_stream_data_uni = settings_.stream_receive_window;
  p.initial_max_data = settings_.connection_receive_window;
  p.initial_max_streams_bidi = settings_.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = settings_.max_concurrent_uni_streams;
  // Milliseconds become nanoseconds: 30000 turns into 30,000,000,000. Zero switches our idle
  // timeout off.
  p.max_idle_timeout = static_cast<ngtcp2_duration>(settings_.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.max_datagram_frame_size = settings_.max_datagram_frame_size;
  p.max_udp_payload_size = MAX_RECEIVED_PACKET;
}

Result<void> ConnectionCore::start_client(const ngtcp2_addr& remote, std::string_view server_name,
                                          std::shared_ptr<const tls::ClientConfig> config) {
  // Stored before anything else because `create_tls_client` reads it. If a later step fails,
  // whatever was created stays in the members for the destructor to release.
  client_config_ = std::move(config);
  store_addr(remote_storage_, remote_addr_, remote.addr, remote.addrlen);
  remote_endpoint_ = to_endpoint(remote_addr_);

  ngtcp2_cid dcid{}, scid{};
  // The server has not chosen an ID yet, so the first packets go to a random one; the server's
  // answer replaces it.
  dcid.datalen = CLIENT_INITIAL_DCID_LEN;
  scid.datalen = SERVER_CID_LEN;
  if (!random_fill(dcid.data, dcid.datalen) || !random_fill(scid.data, scid.datalen)) {
    return fail("failed to generate a connection ID");
  }
  ngtcp2_settings s;
  fill_settings(s);
  ngtcp2_transport_params p;
  fill_transport_params(p);
  ngtcp2_path path{host_->local_addr(), remote_addr_, nullptr};
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &client_callbacks(), &s, &p,
                                  nullptr, this);
  if (rv != 0) {
    return fail(transport_failure_error(rv));
  }
  if (auto r = create_tls_client(server_name); !r) {
    return r;
  }
  // ngtcp2 drives the handshake through this handle, so it must be set before the first flush.
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  // An interval of zero leaves keep-alive off, which is ngtcp2's default.
  if (settings_.keep_alive_interval.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(settings_.keep_alive_interval.count()) * NGTCP2_MILLISECONDS);
  }
  register_for_shutdown();
  // The client speaks first, so this write starts the handshake. `start_server` has no such call,
  // since its client's Initial has yet to be read.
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
  // The client compares this with the ID it first sent to and fails the handshake if they differ.
  p.original_dcid = hd.dcid;
  p.stateless_reset_token_present = 1;
  if (!random_fill(p.stateless_reset_token, sizeof(p.stateless_reset_token))) {
    return fail("failed to generate a stateless reset token");
  }
  ngtcp2_path path{host_->local_addr(), remote_addr_, nullptr};
  // The client's source ID becomes our destination, while `scid` is the ID we ask it to use from
  // now on.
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
  register_for_shutdown();
  auto self = shared_from_this();
  // Both IDs are needed: the client keeps sending to the one it made up until it has learned ours
  // from our first answer.
  for (const auto& key : {CidKey::of(hd.dcid), CidKey::of(scid)}) {
    routes_.push_back(key);
    host_->add_route(key, self);
  }
  return {};
}

void ConnectionCore::register_for_shutdown() {
  // The pointer shares ownership of the whole connection but points at its private Parker base.
  // This needs an object already owned by a `shared_ptr`, so the constructor could not do it.
  ShutdownRegistry::of(strand_.get_inner_executor())
      .add(std::shared_ptr<ShutdownRegistry::Parker>(shared_from_this(), this));
}

// Hands the waiting operations over without completing them, and empties the members so that none
// can be completed from here later.
void ConnectionCore::take_parked(std::vector<std::shared_ptr<void>>& out) {
  if (handshake_waiter_) {
    out.push_back(std::exchange(handshake_waiter_, nullptr));
  }
  for (auto& p : std::exchange(close_waiters_, {})) {
    out.push_back(std::move(p));
  }
  streams_.take_parked(out);
  datagrams_.take_parked(out);
}

Result<void> ConnectionCore::create_tls_client(std::string_view server_name) {
  int rv = gnutls_init(&tls_, GNUTLS_CLIENT);
  if (rv != 0) {
    return fail(Error(gnutls_strerror(rv)).context("failed to create the TLS session"));
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) {
    return fail("failed to prepare the TLS session for QUIC");
  }
  auto credentials = tls::configure_client_session(tls_, *client_config_, server_name, tls::QUIC_EXTRA_PRIORITY);
  if (!credentials) return fail(std::move(credentials.error()));
  // GnuTLS keeps a pointer to the credentials, not a copy, so they have to live as long as the
  // session.
  client_credentials_ = std::move(*credentials);
  // From the session, the TLS glue reaches `conn_ref_` and through it `conn_`.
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
  // An earlier packet of the same batch may have ended the connection; the rest are dropped.
  if (end_.ended()) {
    return;
  }
  ngtcp2_path path{host_->local_addr(), remote, nullptr};
  ngtcp2_pkt_info pi{};
  // While this is set, a flush asked for by a callback is left to the one that follows the batch.
  processing_ = true;
  read_carried_data_ = false;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), now_ns());
  processing_ = false;
  if (rv == 0) {
    // Counts packets, not frames: one packet with three datagrams adds 1, and one with
    // acknowledgements alone adds 0.
    data_reads_since_send_ += read_carried_data_ ? 1 : 0;
    return;
  }
  // `end` detaches from the host, which may hold the last reference; this one keeps the object
  // alive until we return.
  auto self = shared_from_this();
  switch (rv) {
    // Only this packet was unusable; the connection goes on.
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    // The peer has closed or lost its state, so no close is sent back. The reset callback has set
    // its flag during the read above, which tells the two cases apart.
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
      // The alert travels inside a QUIC error code, 0x100 plus the alert: alert 40 is sent as
      // 0x128.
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
  if (!end_.ended()) {
    probe_stalled_writers();
    flush_after_queued();
  }
}

// The same library error gives both the error seen locally and the code sent to the peer.
void ConnectionCore::fail_with_liberr(int liberr) {
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  end(transport_failure_error(liberr), true, &ccerr);
}


// ---- the end ----

void ConnectionCore::end(Error error, bool send_close, const ngtcp2_connection_close_error* ccerr) {
  // The first cause wins; a later close or failure changes nothing.
  if (end_.ended()) {
    return;
  }
  auto self = shared_from_this();
  // The end is visible to other threads before the peer can hear of it: a peer that reacts to our
  // close must never find us still taking datagrams or reporting no error.
  end_.end(error);
  datagrams_.set_max_size(0);
  // In the closing or draining period no new close is written: either ours has gone out or the
  // peer has finished.
  if (send_close && conn_ != nullptr && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
    ngtcp2_connection_close_error fallback;
    ngtcp2_connection_close_error_default(&fallback);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, buf.data(), buf.size(),
                                                        ccerr != nullptr ? ccerr : &fallback, now_ns());
    // Zero or a negative result means there is no packet to send. The local end goes ahead anyway,
    // and the peer is left to its own timeout.
    if (n > 0) {
      host_->send(ps.path.remote, {buf.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
    }
  }
  timer_.cancel();
  fail_all_pending(error);
  for (const auto& key : routes_) {
    host_->remove_route(key);
  }
  routes_.clear();
  // Comes last, when no waiter or route is left that could still lead to this connection.
  host_->detach(this);
}

// Waiters are moved out of their members before they are completed, so a completion that calls
// back in cannot meet the same one twice.
void ConnectionCore::fail_all_pending(const Error& error) {
  if (handshake_waiter_) {
    std::exchange(handshake_waiter_, nullptr)->complete(std::unexpected(error));
  }
  streams_.fail_all(error);
  datagrams_.fail_all(error);
  for (auto& p : std::exchange(close_waiters_, {})) {
    // For these waiters the end is the awaited result, so the error is passed as a value and not
    // as a failure.
    p->complete(error);
  }
}

void ConnectionCore::close_by_application(std::uint64_t code, std::string reason) {
  if (end_.ended()) {
    return;
  }
  ngtcp2_connection_close_error ccerr{};
  // `ccerr` points into `reason`, which is a by-value parameter and so lives until `end` has
  // written the packet.
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  // A client still in its handshake ends without telling the peer; a server sends its close even
  // then.
  end(locally_closed_error(), established_ || server_, &ccerr);
}

void ConnectionCore::wait_closed(Pending<Error> pending) {
  // The check and the push both run on the strand, so the end cannot slip in between and leave a
  // waiter behind.
  if (auto error = end_.error()) {
    pending->complete(std::move(*error));
    return;
  }
  close_waiters_.push_back(std::move(pending));
}

std::optional<Error> ConnectionCore::close_error() const { return end_.error(); }

asio::ip::udp::endpoint ConnectionCore::remote_endpoint() const { return remote_endpoint_; }

// Each figure is read on its own, so together they are no exact snapshot. Loss and round-trip time
// stay 0 until the first `sample_stats`.
ConnectionStats ConnectionCore::stats() const {
  ConnectionStats st;
  st.datagram_send_queue_bytes = datagrams_.outgoing().bytes();
  st.datagram_receive_queue_bytes = datagrams_.incoming().bytes();
  st.datagrams_dropped_sending = datagrams_.outgoing().dropped();
  st.datagrams_dropped_receiving = datagrams_.incoming().dropped();
  st.stream_buffer_bytes = streams_.buffer_bytes();
  st.packets_lost = sampled_lost_packets_.load(std::memory_order_relaxed);
  st.smoothed_rtt_us = sampled_rtt_us_.load(std::memory_order_relaxed);
  return st;
}

ConnectionStats ConnectionCore::sample_stats() {
  if (conn_ != nullptr && !end_.ended()) {
    ngtcp2_conn_stat cstat{};
    ngtcp2_conn_get_conn_stat(conn_, &cstat);
    // Nanoseconds become microseconds: 25,000,000 is stored as 25,000.
    sampled_rtt_us_.store(cstat.smoothed_rtt / NGTCP2_MICROSECONDS, std::memory_order_relaxed);
    // Summed afresh each time, so repeated samples count nothing twice: 4 from closed streams, 1
    // datagram packet and 2 from an open stream give 7.
    std::uint64_t lost = closed_streams_lost_packets_ + lost_datagram_packets_;
    for (const auto& [id, stream] : streams_.table()) lost += ngtcp2_conn_get_stream_loss_count(conn_, id);
    sampled_lost_packets_.store(lost, std::memory_order_relaxed);
  }
  return stats();
}

// ---- handshake ----

void ConnectionCore::wait_established(Pending<void> pending) {
  // Checked before the end, so a connection that completed its handshake and then closed still
  // reports success here.
  if (established_) {
    pending->complete({});
    return;
  }
  if (end_.ended()) {
    pending->complete(std::unexpected(*close_error()));
    return;
  }
  handshake_waiter_ = std::move(pending);
}

// The datagram limit and the certificate are set before the waiter or the host hears of the
// connection, since either may read them at once.
int ConnectionCore::on_handshake_completed() {
  established_ = true;
  update_datagram_limit();
  if (!server_) peer_certificate_ = peer_leaf_certificate(tls_);
  if (handshake_waiter_) {
    std::exchange(handshake_waiter_, nullptr)->complete({});
  }
  if (server_) {
    host_->on_established(shared_from_this());
  }
  return 0;
}


// ---- connection IDs ----

int ConnectionCore::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  if (!random_fill(cid->data, cidlen) || !random_fill(token, NGTCP2_STATELESS_RESET_TOKENLEN)) {
    // Makes ngtcp2 give up the call it is in, instead of announcing an ID or token that is not
    // random.
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cid->datalen = cidlen;
  // Only a server registers routes. This happens before the ID is announced, so a packet that uses
  // it finds its connection.
  if (server_) {
    auto key = CidKey::of(*cid);
    routes_.push_back(key);
    host_->add_route(key, shared_from_this());
  }
  return 0;
}

int ConnectionCore::on_remove_connection_id(const ngtcp2_cid* cid) {
  if (server_) {
    auto key = CidKey::of(*cid);
    // Dropped here as well as at the host, so that `end` does not withdraw the same ID again.
    std::erase(routes_, key);
    host_->remove_route(key);
  }
  return 0;
}

}  // namespace velmora::quic::detail
