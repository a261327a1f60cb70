// The driver of one ngtcp2 connection: the TLS session, packets in and out, when to flush, the
// timer, and the wiring of the parts that own their own state: the streams (`StreamsMap`, each
// stream's `RecvHalf` and `SendHalf`), the datagrams (`DatagramChannel`), what the packets carry
// (`PacketWriter` with its `SendScheduler`) and how they reach the socket (`PacketTransmitter`,
// through the `ConnectionHost` the endpoint gives). Every member function runs on the endpoint's
// strand unless it says otherwise.
#pragma once

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "connection_host.hpp"
#include "datagram_channel.hpp"
#include "end_state.hpp"
#include "packet_transmitter.hpp"
#include "packet_writer.hpp"
#include "pending_op.hpp"
#include "shutdown_registry.hpp"
#include "stream_state.hpp"
#include "streams_map.hpp"
#include "velmora/base/error.hpp"
#include "velmora/quic/connection.hpp"
#include "velmora/quic/settings.hpp"
#include "velmora/quic/write_hint.hpp"
#include "velmora/tls/client_config.hpp"
#include "velmora/tls/server_config.hpp"

namespace velmora::quic::detail {

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore>, private ReceiveFlow, private SendFlow,
                       private ShutdownRegistry::Parker {
 public:
  ConnectionCore(std::shared_ptr<ConnectionHost> host, Settings settings);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // Client role: creates the ngtcp2 connection and the TLS session and sends the first flight.
  Result<void> start_client(const ngtcp2_addr& remote, std::string_view server_name,
                            std::shared_ptr<const tls::ClientConfig> config);
  // Server role: creates the connection for a client's first Initial packet (not yet read).
  Result<void> start_server(const ngtcp2_addr& remote, const ngtcp2_pkt_hd& hd,
                            std::shared_ptr<const tls::ServerConfig> config);

  // Packets from the endpoint; `after_read` flushes once per received batch.
  void read_packet(const ngtcp2_addr& remote, std::span<const std::uint8_t> packet);
  void after_read();

  Strand& strand() { return strand_; }
  bool is_closed() const { return end_.ended(); }

  // Waits for the end of the handshake (client role).
  void wait_established(Pending<void> pending);

  // Operations behind the public handles.
  void open_stream(Pending<std::shared_ptr<StreamState>> pending);
  void accept_stream(Pending<std::shared_ptr<StreamState>> pending);
  void read(const std::shared_ptr<StreamState>& stream, std::span<std::uint8_t> buffer, Pending<std::size_t> pending);
  void write(const std::shared_ptr<StreamState>& stream, std::span<const std::uint8_t> data, WriteHint hint,
             Pending<void> pending);
  void finish(const std::shared_ptr<StreamState>& stream, Pending<void> pending);
  void reset_stream(const std::shared_ptr<StreamState>& stream, std::uint64_t code);
  void stop_stream(const std::shared_ptr<StreamState>& stream, std::uint64_t code);
  void drop_stream_handle(const std::shared_ptr<StreamState>& stream);
  void receive_datagram(Pending<std::vector<std::uint8_t>> pending);
  void receive_datagram_into(std::span<std::uint8_t> buffer, Pending<std::size_t> pending);
  void wait_closed(Pending<Error> pending);
  // Closes with an application error (the last public handle went, or close()).
  void close_by_application(std::uint64_t code, std::string reason);

  // Any thread.
  Result<void> queue_datagram(std::span<const std::uint8_t> data);
  std::size_t max_datagram_size() const { return datagrams_.max_size(); }
  std::optional<Error> close_error() const;
  asio::ip::udp::endpoint remote_endpoint() const;
  // Set on the strand before the handshake's waiter is told, never changed after.
  const std::vector<std::uint8_t>& peer_certificate() const { return peer_certificate_; }
  ConnectionStats stats() const;
  // Strand only: every figure, the path's from ngtcp2; remembered for `stats`.
  ConnectionStats sample_stats();

  // ngtcp2 and GnuTLS glue (callbacks.cpp).
  ngtcp2_conn* conn() const { return conn_; }
  static const ngtcp2_callbacks& client_callbacks();
  static const ngtcp2_callbacks& server_callbacks();
  int on_handshake_completed();
  int on_stream_data(std::int64_t stream_id, std::uint32_t flags, std::span<const std::uint8_t> data, void* stream_user_data);
  int on_acked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t length, void* stream_user_data);
  int on_stream_open(std::int64_t stream_id);
  int on_stream_close(std::int64_t stream_id, std::uint64_t code, void* stream_user_data);
  int on_stream_reset(std::int64_t stream_id, std::uint64_t code, void* stream_user_data);
  int on_extend_max_stream_data(std::int64_t stream_id, void* stream_user_data);
  void on_extend_max_local_bidi();
  int on_datagram(std::span<const std::uint8_t> data);
  void on_lost_datagram() { ++lost_datagram_packets_; }
  int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int on_remove_connection_id(const ngtcp2_cid* cid);
  void on_stateless_reset() { stateless_reset_ = true; }

 private:
  // ReceiveFlow, SendFlow: the streams' halves give credit back and hand bytes to the output.
  void consumed(std::int64_t id, bool stream_open, std::size_t n) override;
  void discarded(std::size_t n) override;
  std::size_t buffer_limit() const override { return send_buffer_limit_; }
  void wrote(std::int64_t id, std::size_t n, bool may_wait) override;
  void finished(std::int64_t id, bool now) override;

  // ShutdownRegistry::Parker: what waits on the connection, at the end of the context.
  void take_parked(std::vector<std::shared_ptr<void>>& out) override;
  void register_for_shutdown();

  Result<void> create_tls_client(std::string_view server_name);
  Result<void> create_tls_server();
  void fill_transport_params(ngtcp2_transport_params& params) const;
  void fill_settings(ngtcp2_settings& settings) const;

  // Writes and sends everything ngtcp2 has for now, within the congestion window and pacing.
  void flush();
  // Schedules one flush on the strand (many requests in a row give one flush).
  void schedule_flush();
  // Flushes now unless packets are being processed (their flush follows).
  void flush_now();
  // Flushes once the handlers already queued on this thread have run: after a received batch,
  // the readers it completed write their answers (to their sockets) before our ACK goes out.
  void flush_after_queued();
  // The flush at the end of a received batch: holds back an acknowledgement that would go alone.
  void flush_after_batch();
  // Whether nothing but ngtcp2's own frames would be sent now, for a single packet with stream
  // data or a datagram read since the last send: its acknowledgement can wait for the answer.
  bool may_hold_ack(ngtcp2_tstamp now) const;
  // The packets of one flush; false when the connection ended.
  bool write_packets(ngtcp2_tstamp ts);
  // The socket refused a send: flush again once it drains.
  void wait_for_socket();
  void arm_timer();
  void on_timer();

  // Ends the connection: the stored error is what every pending and later operation sees.
  void fail_with_liberr(int liberr);
  void end(Error error, bool send_close, const ngtcp2_connection_close_error* ccerr);
  void fail_all_pending(const Error& error);

  void probe_stalled_writers();
  void queue_for_send(const std::shared_ptr<StreamState>& s) { writer_.enqueue(s); }
  void update_datagram_limit();
  // What one stream may hold: Settings::stream_send_buffer grown to twice the congestion window,
  // within Settings::max_stream_send_buffer. Worked out at most once per round trip.
  void update_send_buffer_limit(ngtcp2_tstamp now);

  std::shared_ptr<ConnectionHost> host_;
  Strand strand_;
  const Settings settings_;
  bool server_ = false;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::shared_ptr<const tls::ClientConfig> client_config_;
  tls::ClientCredentials client_credentials_;  // the client session's own; freed after tls_
  std::shared_ptr<const tls::ServerConfig> server_config_;
  sockaddr_storage remote_storage_{};
  ngtcp2_addr remote_addr_{};
  asio::ip::udp::endpoint remote_endpoint_;
  asio::steady_timer timer_;
  ngtcp2_tstamp timer_deadline_ = UINT64_MAX;
  bool timer_for_hold_ = false;  // armed for the end of an acknowledgement's hold

  bool established_ = false;
  std::vector<std::uint8_t> peer_certificate_;  // the peer's leaf certificate (DER), client role
  bool flush_scheduled_ = false;
  bool processing_ = false;  // inside ngtcp2_conn_read_pkt, handle_expiry or a flush
  bool expiry_soon_ = false;  // an on_timer is deferred
  // Packets with stream data or a datagram read since a packet was last sent (acknowledgement-
  // only packets do not count: they need no answer), and until when a lone one's
  // acknowledgement is held (0: none is).
  std::size_t data_reads_since_send_ = 0;
  bool read_carried_data_ = false;  // set by the data callbacks during one packet's processing
  ngtcp2_tstamp ack_hold_until_ = 0;
  // Stream bytes written with WriteHint::more_follows since the last flush.
  std::size_t held_bytes_ = 0;
  // What one stream may hold for sending now (see Settings::stream_send_buffer), and when it is
  // worked out again: the congestion window changes little within a round trip.
  std::size_t send_buffer_limit_ = settings_.stream_send_buffer;
  ngtcp2_tstamp send_buffer_limit_due_ = 0;
  bool stateless_reset_ = false;
  Pending<void> handshake_waiter_;
  std::vector<Pending<Error>> close_waiters_;

  EndState end_;
  StreamsMap streams_;
  DatagramChannel datagrams_;
  PacketTransmitter tx_;
  PacketWriter writer_;

  // Server role: the IDs routed to us.
  std::vector<CidKey> routes_;

  // Loss figures (strand only): ngtcp2 0.12 counts lost packets per stream and reports lost
  // datagram packets, but keeps no total; the counts of closed streams are added up here.
  std::uint64_t closed_streams_lost_packets_ = 0;
  std::uint64_t lost_datagram_packets_ = 0;
  std::atomic<std::uint64_t> sampled_lost_packets_{0};
  std::atomic<std::uint64_t> sampled_rtt_us_{0};
};

// Monotonic time in nanoseconds, as ngtcp2 wants it.
ngtcp2_tstamp now_ns();

}  // namespace velmora::quic::detail
