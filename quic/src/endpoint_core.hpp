// The UDP socket under one or more connections: receive and send, packet routing by connection
// ID, and the server role's acceptance of new connections. Strand only, unless noted.
#pragma once

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection_host.hpp"
#include "datagram_socket.hpp"
#include "pending_op.hpp"
#include "shutdown_registry.hpp"
#include "velmora/base/error.hpp"
#include "velmora/quic/endpoint.hpp"
#include "velmora/quic/send_filter.hpp"
#include "velmora/quic/settings.hpp"

namespace velmora::quic::detail {

// "203.0.113.7:7000", "[2001:db8::5]:7000".
std::string endpoint_text(const asio::ip::udp::endpoint& ep);

static_assert(DatagramSocket::MAX_DATAGRAM == MAX_RECEIVED_PACKET, "the socket takes the packets we accept");

class EndpointCore final : public std::enable_shared_from_this<EndpointCore>,
                           public ConnectionHost,
                           private ShutdownRegistry::Parker {
 public:
  // Opens and binds the socket on a new strand of `executor`.
  static Result<std::shared_ptr<EndpointCore>> open(asio::any_io_executor executor, const asio::ip::udp::endpoint& local);
  ~EndpointCore();
  // How many exist now.
  static std::size_t live();

  Strand& strand() override { return strand_; }
  asio::ip::udp::endpoint local_endpoint() const { return local_; }
  const ngtcp2_addr& local_addr() const override { return local_addr_; }

  // Sends `data`, a run of packets of `segment` bytes each (the last may be shorter), to
  // `remote`. Gives the bytes handed over; fewer than data.size() when the socket is full (the
  // caller keeps the rest and waits with `wait_writable`). Packets the system refuses for any
  // other reason count as sent: to QUIC they look like loss.
  std::size_t send(const ngtcp2_addr& remote, std::span<const std::uint8_t> data, std::size_t segment) override;
  // Calls `fn` on the strand once the socket can take more.
  void wait_writable(std::function<void()> fn) override;

  // Any thread.
  void set_send_filter(SendFilter filter);
  std::uint64_t packets_sent() const { return packets_sent_.load(std::memory_order_relaxed); }

  // Client role: the one connection that every packet goes to.
  void attach_client(std::shared_ptr<ConnectionCore> connection);

  // Server role.
  void listen(std::shared_ptr<const tls::ServerConfig> config, Settings settings);
  void stop_listening();
  // Parks an accept() until an established connection is ready.
  void accept(Pending<std::shared_ptr<ConnectionCore>> pending);
  // The handshake of a server connection completed: hand it to accept().
  void on_established(std::shared_ptr<ConnectionCore> connection) override;

  // Routing of server connections by the IDs they answer to.
  void add_route(const CidKey& key, std::shared_ptr<ConnectionCore> connection) override;
  void remove_route(const CidKey& key) override;
  // The connection has ended: forget it everywhere.
  void detach(ConnectionCore* connection) override;

  void start_receiving();

 private:
  EndpointCore(asio::any_io_executor executor);
  // ShutdownRegistry::Parker: parked accepts and the connections routed here, at the end of the
  // context (each connection holds its endpoint).
  void take_parked(std::vector<std::shared_ptr<void>>& out) override;
  void arm_receive();
  void on_readable();
  void dispatch_packet(std::span<std::uint8_t> packet, const ngtcp2_addr& remote,
                       std::vector<std::shared_ptr<ConnectionCore>>& touched);
  void accept_new(std::span<std::uint8_t> packet, const ngtcp2_addr& remote, const ngtcp2_pkt_hd& hd,
                  std::vector<std::shared_ptr<ConnectionCore>>& touched);

  Strand strand_;
  std::unique_ptr<DatagramSocket> socket_;
  asio::ip::udp::endpoint local_;
  ngtcp2_addr local_addr_{};
  bool receiving_ = false;

  std::mutex filter_mutex_;
  std::shared_ptr<SendFilter> filter_;
  std::atomic<bool> has_filter_{false};
  std::atomic<std::uint64_t> packets_sent_{0};

  // Client role.
  std::weak_ptr<ConnectionCore> client_;
  // Server role.
  bool listening_ = false;
  std::shared_ptr<const tls::ServerConfig> server_config_;
  Settings server_settings_;
  std::unordered_map<CidKey, std::shared_ptr<ConnectionCore>, CidKeyHash> routes_;
  std::deque<std::shared_ptr<ConnectionCore>> established_;
  std::deque<Pending<std::shared_ptr<ConnectionCore>>> acceptors_;
};

}  // namespace velmora::quic::detail
