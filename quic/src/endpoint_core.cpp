/*
 * Owns one UDP socket and shares it among QUIC connections, in a client or a listening role. Each
 * readiness event drains a batch of datagrams. Each packet goes to the attached client if there is
 * one, else to the connection its destination ID names, else it may start a new server connection.
 * The connections touched then get one flush, and the wait is armed again. Established server
 * connections are matched with waiting accept calls through two queues. Routes, queues and roles
 * have no lock and rely on the strand; only the send filter has a mutex.
 */
#include "endpoint_core.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "connection_core.hpp"
#include "velmora/base/log.hpp"

namespace velmora::quic::detail {

namespace {
// At most this many datagrams are taken before other work on the strand gets a turn.
constexpr std::size_t RECEIVE_BUDGET = 8 * DatagramSocket::RX_SLOTS;
std::atomic<std::size_t> live_count{0};
}  // namespace

std::size_t EndpointCore::live() { return live_count.load(); }

std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) {
    return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  }
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

EndpointCore::EndpointCore(asio::any_io_executor executor) : strand_(asio::make_strand(executor)) {
  live_count.fetch_add(1);
}

EndpointCore::~EndpointCore() {
  // The count drops only once the socket is released, so a caller that sees it drop can rely on
  // the descriptor being gone.
  socket_.reset();
  live_count.fetch_sub(1);
}

Result<std::shared_ptr<EndpointCore>> EndpointCore::open(asio::any_io_executor executor,
                                                         const asio::ip::udp::endpoint& local) {
  std::shared_ptr<EndpointCore> ep(new EndpointCore(executor));
  auto socket = DatagramSocket::open(ep->strand_, local);
  if (!socket) {
    return fail(std::move(socket.error()).context(fmt::format("failed to bind UDP socket to {}", endpoint_text(local))));
  }
  ep->socket_ = std::move(*socket);
  ep->local_ = ep->socket_->local_endpoint();
  // This address points into `local_` itself, so it is set after `local_` and holds only while
  // that member stays in place.
  ep->local_addr_.addr = ep->local_.data();
  ep->local_addr_.addrlen = static_cast<ngtcp2_socklen>(ep->local_.size());
  // The aliasing pointer shares ownership with `ep` while pointing at its Parker base.
  ShutdownRegistry::of(executor).add(std::shared_ptr<ShutdownRegistry::Parker>(ep, ep.get()));
  return ep;
}

// Empties each container before handing its contents over, so nothing is destroyed here. One
// connection can appear several times in `out`, once for each queue entry or route that held it.
void EndpointCore::take_parked(std::vector<std::shared_ptr<void>>& out) {
  for (auto& p : std::exchange(acceptors_, {})) {
    out.push_back(std::move(p));
  }
  for (auto& c : std::exchange(established_, {})) {
    out.push_back(std::move(c));
  }
  for (auto& [key, c] : std::exchange(routes_, {})) {
    out.push_back(std::move(c));
  }
}

void EndpointCore::set_send_filter(SendFilter filter) {
  std::lock_guard lock(filter_mutex_);
  // Held by shared pointer so that a send already using the old filter can finish with it after a
  // swap.
  filter_ = filter ? std::make_shared<SendFilter>(std::move(filter)) : nullptr;
  has_filter_.store(filter_ != nullptr);
}

// ---- sending ----

std::size_t EndpointCore::send(const ngtcp2_addr& remote, std::span<const std::uint8_t> data, std::size_t segment) {
  if (data.empty()) {
    return 0;
  }
  if (segment == 0 || segment > data.size()) {
    segment = data.size();
  }
  std::shared_ptr<SendFilter> filter;
  // The flag spares ordinary sends the mutex. The filter may be removed before the lock is taken;
  // the null check below then picks the plain path.
  if (has_filter_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(filter_mutex_);
    filter = filter_;
  }
  if (filter == nullptr) {
    const std::size_t sent = socket_->send(remote, data, segment);
    // Rounds up to count a short last packet: 3000 bytes in segments of 1200 give (3000 + 1199) /
    // 1200 = 3.
    packets_sent_.fetch_add((sent + segment - 1) / segment, std::memory_order_relaxed);
    return sent;
  }
  // Test path: judge each packet on its own and send the survivors one by one.
  for (std::size_t off = 0; off < data.size(); off += segment) {
    auto packet = data.subspan(off, std::min(segment, data.size() - off));
    if ((*filter)(packet)) {
      (void)socket_->send(remote, packet, packet.size());
      packets_sent_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Packets the filter held back count as handed over, so the caller sees loss and not a full
  // socket.
  return data.size();
}

void EndpointCore::wait_writable(std::function<void()> fn) {
  // The weak pointer keeps a pending wait from prolonging the endpoint's life; `fn` is not called
  // after an error or once the endpoint is gone.
  socket_->wait_writable([weak = weak_from_this(), fn = std::move(fn)](std::error_code ec) {
    if (ec || weak.expired()) {
      return;
    }
    fn();
  });
}

// ---- receiving ----

void EndpointCore::start_receiving() {
  // A second call must not arm a second wait beside the first, as each would go on re-arming
  // itself.
  if (receiving_) {
    return;
  }
  receiving_ = true;
  arm_receive();
}

void EndpointCore::arm_receive() {
  socket_->wait_readable([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (!self || ec == asio::error::operation_aborted) {
      return;
    }
    self->on_readable();
  });
}

void EndpointCore::on_readable() {
  std::vector<std::shared_ptr<ConnectionCore>> touched;
  (void)socket_->receive_waiting(RECEIVE_BUDGET, [this, &touched](std::span<std::uint8_t> packet, const ngtcp2_addr& from) {
    dispatch_packet(packet, from, touched);
  });
  // One flush per connection per batch: acknowledgements and answers leave together.
  for (auto& c : touched) {
    c->after_read();
  }
  // A wait completes only once, so it is armed again after each batch. Datagrams left over by the
  // budget make the next wait complete promptly.
  arm_receive();
}

void EndpointCore::dispatch_packet(std::span<std::uint8_t> packet, const ngtcp2_addr& remote,
                                   std::vector<std::shared_ptr<ConnectionCore>>& touched) {
  auto note = [&touched](const std::shared_ptr<ConnectionCore>& c) {
    if (std::find(touched.begin(), touched.end(), c) == touched.end()) {
      touched.push_back(c);
    }
  };
  // An attached client takes every packet, without a look at connection IDs.
  if (auto client = client_.lock()) {
    client->read_packet(remote, packet);
    note(client);
    return;
  }
  // Existing routes still get their packets after listening stops; only new connections are turned
  // away.
  if (!listening_ && routes_.empty()) {
    return;
  }
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), SERVER_CID_LEN) != 0) {
    return;
  }
  auto it = routes_.find(CidKey::of(vc.dcid, vc.dcidlen));
  if (it != routes_.end()) {
    auto c = it->second;  // reading may end the connection and drop the route
    c->read_packet(remote, packet);
    note(c);
    return;
  }
  if (!listening_) {
    return;
  }
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) {
    return;
  }
  accept_new(packet, remote, hd, touched);
}

void EndpointCore::accept_new(std::span<std::uint8_t> packet, const ngtcp2_addr& remote, const ngtcp2_pkt_hd& hd,
                              std::vector<std::shared_ptr<ConnectionCore>>& touched) {
  auto c = std::make_shared<ConnectionCore>(shared_from_this(), server_settings_);
  if (auto r = c->start_server(remote, hd, server_config_); !r) {
    log::debug(log::targets::quic, "QUIC connection not accepted", {{"error", format_error_chain(r.error())}});
    c->close_by_application(0, {});
    return;
  }
  // The packet that opened the connection is also its first input, so it is read once the server
  // side is set up.
  c->read_packet(remote, packet);
  if (!c->is_closed()) {
    touched.push_back(std::move(c));
  }
}

// ---- roles ----

void EndpointCore::attach_client(std::shared_ptr<ConnectionCore> connection) { client_ = connection; }

void EndpointCore::listen(std::shared_ptr<const tls::ServerConfig> config, Settings settings) {
  server_config_ = std::move(config);
  server_settings_ = settings;
  listening_ = true;
  start_receiving();
}

void EndpointCore::stop_listening() {
  listening_ = false;
  // Taking the queue out first leaves the loop unaffected if a completion changes `acceptors_`.
  for (auto& p : std::exchange(acceptors_, {})) {
    p->complete(std::unexpected(Error("listener closed")));
  }
  // Connections nobody will take are closed.
  for (auto& c : std::exchange(established_, {})) {
    c->close_by_application(0, {});
  }
}

void EndpointCore::accept(Pending<std::shared_ptr<ConnectionCore>> pending) {
  // Connections may have closed while queued, so those are skipped.
  while (!established_.empty()) {
    auto c = std::move(established_.front());
    established_.pop_front();
    if (!c->is_closed()) {
      pending->complete(std::move(c));
      return;
    }
  }
  if (!listening_) {
    pending->complete(std::unexpected(Error("listener closed")));
    return;
  }
  // A strong pointer here would make the pending state own itself through its own cancel callback.
  std::weak_ptr<PendingState<std::shared_ptr<ConnectionCore>>> weak = pending;
  pending->set_on_cancel([this, weak] {
    std::erase_if(acceptors_, [&](const auto& p) { return p == weak.lock(); });
  });
  acceptors_.push_back(std::move(pending));
}

void EndpointCore::on_established(std::shared_ptr<ConnectionCore> connection) {
  if (!listening_) {
    // Posted, so the close runs after the current call has returned and not inside it.
    asio::post(strand_, [connection] { connection->close_by_application(0, {}); });
    return;
  }
  // A connection is queued only when no accept waits, and an accept only when no connection does,
  // so one of the two queues is always empty.
  if (!acceptors_.empty()) {
    auto p = std::move(acceptors_.front());
    acceptors_.pop_front();
    p->complete(std::move(connection));
    return;
  }
  established_.push_back(std::move(connection));
}

void EndpointCore::add_route(const CidKey& key, std::shared_ptr<ConnectionCore> connection) {
  routes_[key] = std::move(connection);
}

void EndpointCore::remove_route(const CidKey& key) { routes_.erase(key); }

void EndpointCore::detach(ConnectionCore* connection) {
  // Several IDs can lead to one connection, so all routes are searched.
  std::erase_if(routes_, [connection](const auto& kv) { return kv.second.get() == connection; });
  std::erase_if(established_, [connection](const auto& c) { return c.get() == connection; });
}

}  // namespace velmora::quic::detail
