// Fills the packets of one flush: asks the send scheduler whose turn each packet is, writes the
// stream's bytes, a datagram or only ngtcp2's own frames into it, and hands it to the
// transmitter. Owns the scheduler; the connection decides when to flush. Strand only.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "datagram_channel.hpp"
#include "packet_transmitter.hpp"
#include "send_scheduler.hpp"
#include "stream_state.hpp"
#include "streams_map.hpp"

namespace velmora::quic::detail {

// Largest UDP payload we send: what path MTU discovery can find. ngtcp2 writes no packet larger
// than the size it has found for the path, whatever unit its congestion window counts in.
inline constexpr std::size_t MAX_SENT_PACKET = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;

class PacketWriter {
 public:
  PacketWriter(PacketTransmitter& tx, DatagramChannel& datagrams, StreamsMap& streams)
      : tx_(tx), datagrams_(datagrams), streams_(streams) {}

  // The stream has something to send: it takes its turn in the ring.
  void enqueue(const std::shared_ptr<StreamState>& stream) { scheduler_.enqueue(stream); }
  // Stream data or a datagram waits to be sent.
  bool has_own_data() const;
  void clear() { scheduler_.clear(); }

  struct Written {
    std::size_t packets = 0;  // packets handed to the transmitter
    int liberr = 0;           // the ngtcp2 error that ends the connection, 0 for none
  };
  // As many packets as pacing and the congestion window allow; datagrams only once `established`.
  Written write(ngtcp2_conn* conn, ngtcp2_tstamp ts, bool established);

 private:
  // The steps of one packet. A step gives the packet's size, 0 for nothing to send, -1 when
  // ngtcp2 failed (`liberr_` says how), or nothing when the next source should be asked.
  ngtcp2_ssize write_packet(std::span<std::uint8_t> dest, ngtcp2_tstamp ts, bool established);
  std::optional<ngtcp2_ssize> write_datagram(std::span<std::uint8_t> dest, ngtcp2_tstamp ts, std::size_t size);
  std::optional<ngtcp2_ssize> write_stream(std::span<std::uint8_t> dest, ngtcp2_tstamp ts, bool datagram_waiting);
  std::optional<ngtcp2_ssize> settle_stream_write(const std::shared_ptr<StreamState>& s, ngtcp2_ssize n,
                                                  bool took_data);
  ngtcp2_ssize write_control(std::span<std::uint8_t> dest, ngtcp2_tstamp ts);
  // A library error fails the flush (-1); a size passes through.
  ngtcp2_ssize written_or_failed(ngtcp2_ssize n);

  PacketTransmitter& tx_;
  DatagramChannel& datagrams_;
  StreamsMap& streams_;
  SendScheduler scheduler_;
  // Within one `write`.
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_path_storage ps_{};
  int liberr_ = 0;
};

}  // namespace velmora::quic::detail
