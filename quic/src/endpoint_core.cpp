#include "endpoint_core.hpp"

#include <asio/post.hpp>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "connection_core.hpp"
#include "velmora/base/log.hpp"

namespace velmora::quic::detail {

namespace {
// Socket buffers large enough for bursts at loopback speed; the kernel caps what it grants.
constexpr int SOCKET_BUFFER_BYTES = 4 * 1024 * 1024;
// At most this many receive batches before other work on the strand gets a turn.
constexpr int MAX_RECEIVE_ROUNDS = 8;
constexpr std::size_t MAX_MESSAGES = 64;
std::atomic<std::size_t> live_count{0};
}  // namespace

std::size_t EndpointCore::live() { return live_count.load(); }

std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) {
    return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  }
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

CidKey CidKey::of(const std::uint8_t* data, std::size_t length) {
  CidKey key;
  key.len = static_cast<std::uint8_t>(std::min<std::size_t>(length, NGTCP2_MAX_CIDLEN));
  std::memcpy(key.bytes.data(), data, key.len);
  return key;
}

std::size_t CidKeyHash::operator()(const CidKey& key) const noexcept {
  // FNV-1a: IDs are random already, any mixing does.
  std::size_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < key.len; ++i) {
    h = (h ^ key.bytes[i]) * 1099511628211ull;
  }
  return h ^ key.len;
}

EndpointCore::EndpointCore(asio::any_io_executor executor)
    : strand_(asio::make_strand(executor)),
      socket_(strand_),
      rx_buffers_(std::make_unique<std::uint8_t[]>(RX_SLOTS * RX_SLOT_SIZE)) {
  live_count.fetch_add(1);
}

EndpointCore::~EndpointCore() {
  // The count drops only once the socket is released, so a caller that sees it drop can rely on
  // the descriptor being gone.
  std::error_code ignored;
  socket_.close(ignored);
  live_count.fetch_sub(1);
}

Result<std::shared_ptr<EndpointCore>> EndpointCore::open(asio::any_io_executor executor,
                                                         const asio::ip::udp::endpoint& local) {
  std::shared_ptr<EndpointCore> ep(new EndpointCore(executor));
  std::error_code ec;
  // Close-on-exec from the start (Asio's own open does not set it): a program the process starts
  // (a browser, a clipboard tool) would otherwise inherit the socket and keep its port bound, and
  // its connections' packets flowing to nobody, long after we released it.
  const int fd = ::socket(local.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) {
    ec = std::error_code(errno, std::system_category());
  } else {
    ep->socket_.assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
    }
  }
  if (!ec) {
    ep->socket_.bind(local, ec);
  }
  if (!ec) {
    ep->socket_.non_blocking(true, ec);
  }
  if (ec) {
    return fail(Error(ec.message()).context(fmt::format("failed to bind UDP socket to {}", endpoint_text(local))));
  }
  int size = SOCKET_BUFFER_BYTES;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  ep->local_ = ep->socket_.local_endpoint(ec);
  std::memcpy(&ep->local_storage_, ep->local_.data(), ep->local_.size());
  ep->local_addr_.addr = reinterpret_cast<sockaddr*>(&ep->local_storage_);
  ep->local_addr_.addrlen = static_cast<ngtcp2_socklen>(ep->local_.size());
  return ep;
}

void EndpointCore::set_send_filter(SendFilter filter) {
  std::lock_guard lock(filter_mutex_);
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
  if (has_filter_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(filter_mutex_);
    filter = filter_;
  }
  return send_segments(remote.addr, remote.addrlen, data, segment, filter.get());
}

std::size_t EndpointCore::send_segments(const sockaddr* to, socklen_t to_len, std::span<const std::uint8_t> data,
                                        std::size_t segment, const SendFilter* filter) {
  const int fd = socket_.native_handle();
  const std::size_t packets = (data.size() + segment - 1) / segment;

  if (filter != nullptr) {
    // Test path: judge each packet on its own and send the survivors one by one.
    for (std::size_t i = 0; i < packets; ++i) {
      auto packet = data.subspan(i * segment, std::min(segment, data.size() - i * segment));
      if (!(*filter)(packet)) {
        continue;
      }
      msghdr msg{};
      iovec iov{const_cast<std::uint8_t*>(packet.data()), packet.size()};
      msg.msg_name = const_cast<sockaddr*>(to);
      msg.msg_namelen = to_len;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      (void)::sendmsg(fd, &msg, 0);
      packets_sent_.fetch_add(1, std::memory_order_relaxed);
    }
    return data.size();
  }

  if (gso_ && packets > 1) {
    msghdr msg{};
    iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = to_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
    for (;;) {
      const ssize_t n = ::sendmsg(fd, &msg, 0);
      if (n >= 0) {
        packets_sent_.fetch_add(packets, std::memory_order_relaxed);
        return data.size();
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return 0;
      }
      if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        // No segmentation offload on this system: send packet by packet from now on.
        gso_ = false;
        break;
      }
      return data.size();  // refused: to QUIC it is loss
    }
  }

  std::array<mmsghdr, MAX_MESSAGES> msgs{};
  std::array<iovec, MAX_MESSAGES> iovs{};
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t count = 0;
    std::size_t off = done;
    while (off < data.size() && count < MAX_MESSAGES) {
      const std::size_t len = std::min(segment, data.size() - off);
      iovs[count] = {const_cast<std::uint8_t*>(data.data() + off), len};
      msgs[count] = {};
      msgs[count].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      msgs[count].msg_hdr.msg_namelen = to_len;
      msgs[count].msg_hdr.msg_iov = &iovs[count];
      msgs[count].msg_hdr.msg_iovlen = 1;
      off += len;
      ++count;
    }
    const int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return done;
      }
      // Refused: skip one packet, as if it was lost.
      done += std::min(segment, data.size() - done);
      continue;
    }
    packets_sent_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
      done += iovs[static_cast<std::size_t>(i)].iov_len;
    }
  }
  return done;
}

void EndpointCore::wait_writable(std::function<void()> fn) {
  socket_.async_wait(asio::ip::udp::socket::wait_write,
                     [weak = weak_from_this(), fn = std::move(fn)](std::error_code ec) {
                       if (ec || weak.expired()) {
                         return;
                       }
                       fn();
                     });
}

// ---- receiving ----

void EndpointCore::start_receiving() {
  if (receiving_) {
    return;
  }
  receiving_ = true;
  arm_receive();
}

void EndpointCore::arm_receive() {
  socket_.async_wait(asio::ip::udp::socket::wait_read, [weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (!self || ec == asio::error::operation_aborted) {
      return;
    }
    self->on_readable();
  });
}

void EndpointCore::on_readable() {
  const int fd = socket_.native_handle();
  std::array<mmsghdr, RX_SLOTS> msgs{};
  std::array<iovec, RX_SLOTS> iovs{};
  std::vector<std::shared_ptr<ConnectionCore>> touched;
  for (int round = 0; round < MAX_RECEIVE_ROUNDS; ++round) {
    for (std::size_t i = 0; i < RX_SLOTS; ++i) {
      iovs[i] = {rx_buffers_.get() + i * RX_SLOT_SIZE, RX_SLOT_SIZE};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &rx_addrs_[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, msgs.data(), RX_SLOTS, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      break;
    }
    for (int i = 0; i < n; ++i) {
      const auto& m = msgs[static_cast<std::size_t>(i)];
      if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0 || m.msg_len == 0) {
        continue;
      }
      std::span<std::uint8_t> packet(rx_buffers_.get() + static_cast<std::size_t>(i) * RX_SLOT_SIZE, m.msg_len);
      dispatch_packet(packet, rx_addrs_[static_cast<std::size_t>(i)], m.msg_hdr.msg_namelen, touched);
    }
    if (static_cast<std::size_t>(n) < RX_SLOTS) {
      break;
    }
  }
  // One flush per connection per batch: acknowledgements and answers leave together.
  for (auto& c : touched) {
    c->after_read();
  }
  arm_receive();
}

void EndpointCore::dispatch_packet(std::span<std::uint8_t> packet, const sockaddr_storage& from, socklen_t from_len,
                                   std::vector<std::shared_ptr<ConnectionCore>>& touched) {
  ngtcp2_addr remote{reinterpret_cast<sockaddr*>(const_cast<sockaddr_storage*>(&from)),
                     static_cast<ngtcp2_socklen>(from_len)};
  auto note = [&touched](const std::shared_ptr<ConnectionCore>& c) {
    if (std::find(touched.begin(), touched.end(), c) == touched.end()) {
      touched.push_back(c);
    }
  };
  if (auto client = client_.lock()) {
    client->read_packet(remote, packet);
    note(client);
    return;
  }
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
  for (auto& p : std::exchange(acceptors_, {})) {
    p->complete(std::unexpected(Error("listener closed")));
  }
  // Connections nobody will take are closed.
  for (auto& c : std::exchange(established_, {})) {
    c->close_by_application(0, {});
  }
}

void EndpointCore::accept(Pending<std::shared_ptr<ConnectionCore>> pending) {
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
  std::weak_ptr<PendingState<std::shared_ptr<ConnectionCore>>> weak = pending;
  pending->set_on_cancel([this, weak] {
    std::erase_if(acceptors_, [&](const auto& p) { return p == weak.lock(); });
  });
  acceptors_.push_back(std::move(pending));
}

void EndpointCore::on_established(std::shared_ptr<ConnectionCore> connection) {
  if (!listening_) {
    asio::post(strand_, [connection] { connection->close_by_application(0, {}); });
    return;
  }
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
  std::erase_if(routes_, [connection](const auto& kv) { return kv.second.get() == connection; });
  std::erase_if(established_, [connection](const auto& c) { return c.get() == connection; });
}

}  // namespace velmora::quic::detail
