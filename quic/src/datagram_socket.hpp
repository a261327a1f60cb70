// The endpoint's UDP socket: datagrams out and in, many per system call where the system offers
// that (the batched path, Linux) or one per call (the portable path, any system with sockets).
// Which path is built is a build option; the portable one is the only one on Windows. Strand only.
#pragma once

#include <asio/ip/udp.hpp>
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "velmora/base/error.hpp"

namespace velmora::quic::detail {

class DatagramSocket {
 public:
  // Called for each datagram received; `packet` and `from` are valid during the call only.
  using PacketSink = std::function<void(std::span<std::uint8_t> packet, const ngtcp2_addr& from)>;

  // Opens and binds a non-blocking socket, not inherited by programs the process starts.
  static Result<std::unique_ptr<DatagramSocket>> open(const asio::any_io_executor& executor,
                                                      const asio::ip::udp::endpoint& local);
  ~DatagramSocket();

  asio::ip::udp::endpoint local_endpoint() const { return local_; }

  // Sends `data`, a run of packets of `segment` bytes each (the last may be shorter), to `to`.
  // Gives the bytes handed over; fewer than data.size() when the socket is full. Packets the
  // system refuses for any other reason count as sent: to QUIC they look like loss.
  std::size_t send(const ngtcp2_addr& to, std::span<const std::uint8_t> data, std::size_t segment);
  // Takes the datagrams waiting now, about `budget` of them, without blocking; datagrams larger
  // than any QUIC packet we accept are dropped. Datagrams the system coalesced on receive (UDP
  // GRO) reach `sink` one by one, as they were sent. Gives how many were taken (dropped ones
  // included).
  std::size_t receive_waiting(std::size_t budget, const PacketSink& sink);

  // Call `fn` once the socket has datagrams waiting, or can take more; with an error once closed.
  void wait_readable(std::function<void(std::error_code)> fn);
  void wait_writable(std::function<void(std::error_code)> fn);
  void close();

  // The largest datagram received in full.
  static constexpr std::size_t MAX_DATAGRAM = 2048;
  // How many datagrams one receive call of the batched path can take.
  static constexpr std::size_t RX_SLOTS = 32;

 private:
  explicit DatagramSocket(const asio::any_io_executor& executor);
  // Sets up what the path receives with (receive offload where the system has it) and its buffers.
  void prepare_receive();

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint local_;
  // Receive buffers: `rx_slots_` slots of `rx_slot_bytes_` each, one per datagram a receive call
  // can take.
  std::unique_ptr<std::uint8_t[]> rx_buffers_;
  std::size_t rx_slots_ = 0;
  std::size_t rx_slot_bytes_ = 0;
  // Batched path: whether the system hands us coalesced datagrams (UDP GRO).
  bool gro_ = false;
  // Batched path: whether the system still takes segmented sends.
  bool gso_ = true;
  // Batched path: whether the system has recvmmsg and sendmmsg.
  bool batched_calls_ = true;
};

}  // namespace velmora::quic::detail
