// The portable datagram path: one datagram per system call through Asio's socket, on any system
// with sockets (the only path on Windows).
#include <algorithm>
#include <cstring>

#include "datagram_socket.hpp"

namespace velmora::quic::detail {

namespace {
asio::ip::udp::endpoint as_endpoint(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint ep;
  const auto len = std::min<std::size_t>(static_cast<std::size_t>(addr.addrlen), ep.capacity());
  std::memcpy(ep.data(), addr.addr, len);
  ep.resize(len);
  return ep;
}

// Errors after which the socket still works: the datagram concerned is lost, nothing more.
bool affects_one_datagram(const std::error_code& ec) {
  return ec == asio::error::message_size || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::interrupted;
}
}  // namespace

std::size_t DatagramSocket::send(const ngtcp2_addr& to, std::span<const std::uint8_t> data, std::size_t segment) {
  if (data.empty()) {
    return 0;
  }
  if (segment == 0 || segment > data.size()) {
    segment = data.size();
  }
  const auto remote = as_endpoint(to);
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t len = std::min(segment, data.size() - done);
    std::error_code ec;
    socket_.send_to(asio::buffer(data.data() + done, len), remote, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::no_buffer_space) {
      return done;
    }
    done += len;  // sent, or refused: to QUIC a refused packet is loss
  }
  return done;
}

void DatagramSocket::prepare_receive() {
  rx_slots_ = 1;
  rx_slot_bytes_ = MAX_DATAGRAM + 1;
  rx_buffers_ = std::make_unique<std::uint8_t[]>(rx_slot_bytes_);
}

std::size_t DatagramSocket::receive_waiting(std::size_t budget, const PacketSink& sink) {
  // One byte beyond the largest datagram we take tells a datagram that did not fit, on systems
  // that truncate it silently instead of failing the receive.
  const auto buffer = asio::buffer(rx_buffers_.get(), rx_slot_bytes_);
  asio::ip::udp::endpoint from;
  std::size_t taken = 0;
  while (taken < budget) {
    std::error_code ec;
    const std::size_t n = socket_.receive_from(buffer, from, 0, ec);
    if (ec) {
      if (affects_one_datagram(ec)) {
        ++taken;
        continue;
      }
      break;
    }
    ++taken;
    if (n == 0 || n > MAX_DATAGRAM) {
      continue;
    }
    const ngtcp2_addr addr{from.data(), static_cast<ngtcp2_socklen>(from.size())};
    sink(std::span<std::uint8_t>(rx_buffers_.get(), n), addr);
  }
  return taken;
}

}  // namespace velmora::quic::detail
