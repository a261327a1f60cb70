/*
 * Fills the packets of one flush. write() sets a packet budget and gets room from the transmitter;
 * write_packet() then asks the scheduler for one source after another until a step ends the packet
 * with a number. An empty optional means the next source writes on into the same dest, which may
 * already hold an unfinished packet. The steps share conn_, ps_ and liberr_, valid for the current
 * write() only. A stream leaves the ring when its turn starts, so the step must put it back if it
 * should go on sending.
 */
#include "packet_writer.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace velmora::quic::detail {

namespace {
constexpr std::size_t MAX_PACKETS_PER_FLUSH = 64;
}  // namespace

bool PacketWriter::has_own_data() const {
  std::size_t datagram_size = 0;
  return scheduler_.has_streams() || datagrams_.outgoing().front_size(datagram_size);
}

PacketWriter::Written PacketWriter::write(ngtcp2_conn* conn, ngtcp2_tstamp ts, bool established) {
  conn_ = conn;
  liberr_ = 0;
  Written out;
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // A quantum below one packet divides to 0 and is raised to 1, so a flush can still send; a
  // quantum of 100 packets is cut to 64.
  const std::size_t max_packets = std::clamp<std::size_t>(quantum / MAX_SENT_PACKET, 1, MAX_PACKETS_PER_FLUSH);
  ngtcp2_path_storage_zero(&ps_);
  for (; out.packets < max_packets;) {
    const std::span<std::uint8_t> room = tx_.room(MAX_SENT_PACKET);
    if (room.empty()) {
      return out;  // the socket is full; it resumes the flush once it drains
    }
    const ngtcp2_ssize n = write_packet(room, ts, established);
    if (n < 0) {
      out.liberr = liberr_;
      return out;
    }
    // Nothing to send, or congestion control or pacing forbids it now. Packets gathered so far
    // still leave through send_batch() below.
    if (n == 0) {
      break;
    }
    ++out.packets;
    if (!tx_.add(static_cast<std::size_t>(n), ps_.path.remote)) {
      return out;
    }
  }
  tx_.send_batch();
  return out;
}

ngtcp2_ssize PacketWriter::write_packet(std::span<std::uint8_t> dest, ngtcp2_tstamp ts, bool established) {
  for (;;) {
    std::size_t datagram_size = 0;
    const bool datagram_waiting = established && datagrams_.outgoing().front_size(datagram_size);
    std::optional<ngtcp2_ssize> written;
    switch (scheduler_.next(datagram_waiting)) {
      case SendScheduler::Turn::datagram:
        written = write_datagram(dest, ts, datagram_size);
        break;
      case SendScheduler::Turn::stream:
        written = write_stream(dest, ts, datagram_waiting);
        break;
      case SendScheduler::Turn::control:
        return write_control(dest, ts);
    }
    if (written) {
      return *written;
    }
  }
}

std::optional<ngtcp2_ssize> PacketWriter::write_datagram(std::span<std::uint8_t> dest, ngtcp2_tstamp ts,
                                                         std::size_t size) {
  // Over the limit: the datagram is dropped without asking ngtcp2, and datagram_went() is skipped,
  // so the drop is not counted as a turn.
  if (size > datagrams_.max_size()) {
    std::vector<std::uint8_t> dropped;
    datagrams_.outgoing().pop(dropped);
    return std::nullopt;
  }
  ngtcp2_ssize n = 0;
  int accepted = 0;
  // A packet can come back with `accepted` still 0 when other frames filled it. The callback then
  // gives false, because the datagram has yet to go.
  datagrams_.outgoing().with_front([&](std::span<const std::uint8_t> d) {
    ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
    // ngtcp2 wants no empty pieces: an empty datagram is a frame with no data vector.
    n = ngtcp2_conn_writev_datagram(conn_, &ps_.path, nullptr, dest.data(), dest.size(), &accepted,
                                    NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, d.empty() ? 0 : 1, ts);
    // A datagram the peer cannot take is dropped, never a reason to close.
    return accepted != 0 || n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE;
  });
  scheduler_.datagram_went();
  // The two INVALID codes concern this datagram alone. Passed to written_or_failed(), they would
  // fail the whole flush.
  if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
    return std::nullopt;
  }
  return written_or_failed(n);
}

std::optional<ngtcp2_ssize> PacketWriter::write_stream(std::span<std::uint8_t> dest, ngtcp2_tstamp ts,
                                                       bool datagram_waiting) {
  auto s = scheduler_.take_front();
  // The stream may have been blocked, reset or closed since it was queued. It is out of the ring
  // now and stays out.
  if (!s->send.may_send()) {
    return std::nullopt;
  }
  // A stream with only its FIN left passes this test, since a FIN needs no connection credit.
  if (ngtcp2_conn_get_max_data_left(conn_) == 0 && s->send.has_unsent()) {
    // Out of connection credit: the stream waits at the front for MAX_DATA; the rest goes meanwhile.
    scheduler_.keep_turn(s);
    scheduler_.stream_went();
    if (datagram_waiting) {
      return std::nullopt;
    }
    // With no datagram to take the turn, asking the scheduler again would find this same stream,
    // so the packet is finished here.
    return write_control(dest, ts);
  }
  std::array<ngtcp2_vec, 8> vecs;
  std::uint64_t total = 0;
  bool fin = false;
  // At most eight pieces are offered. If they stop short of the buffer's end, `fin` is false, so
  // the FIN waits for a later packet.
  const std::size_t count = s->send.unsent(std::span<ngtcp2_vec>(vecs), total, fin);
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  if (fin) {
    flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  }
  // -1 means no stream frame was written, while 0 is a real result: a lone FIN gives accepted 0,
  // and took(0, true) marks it sent.
  ngtcp2_ssize accepted = -1;
  const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps_.path, nullptr, dest.data(), dest.size(), &accepted,
                                                   flags, s->id, vecs.data(), count, ts);
  if (accepted >= 0) {
    s->send.took(static_cast<std::uint64_t>(accepted), fin);
  }
  scheduler_.stream_went();
  return settle_stream_write(s, n, accepted >= 0);
}

std::optional<ngtcp2_ssize> PacketWriter::settle_stream_write(const std::shared_ptr<StreamState>& s, ngtcp2_ssize n,
                                                              bool took_data) {
  switch (n) {
    case NGTCP2_ERR_STREAM_DATA_BLOCKED:
      // Only this stream's credit is used up. It stays out of the ring, and the packet goes on
      // with another source.
      s->send.block();
      if (s->send.has_writer()) {
        streams_.stalled(s);
      }
      return std::nullopt;
    case NGTCP2_ERR_STREAM_SHUT_WR:
    case NGTCP2_ERR_STREAM_NOT_FOUND:
      // We did not reset it, so the peer asked us to stop (ngtcp2 answered with a reset).
      s->send.stopped_by_peer();
      return std::nullopt;
    case NGTCP2_ERR_WRITE_MORE:
      // The packet has room left: it all fit; go on with the next source.
      scheduler_.enqueue(s);
      return std::nullopt;
    default:
      break;
  }
  // took() has already moved the send position, so this sees only what is left. n == 0 also comes
  // here, and without keep_turn() the stream would drop out of the ring with data unsent.
  if (n >= 0 && s->send.wants_to_send()) {
    if (took_data) {
      scheduler_.enqueue(s);
    } else {
      // Nothing of ours fit in this packet (it carried other frames): keep our turn.
      scheduler_.keep_turn(s);
    }
  }
  return written_or_failed(n);
}

ngtcp2_ssize PacketWriter::write_control(std::span<std::uint8_t> dest, ngtcp2_tstamp ts) {
  // Stream -1 without the MORE flag closes a packet that earlier steps left open, or writes one of
  // ngtcp2's own frames alone.
  const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps_.path, nullptr, dest.data(), dest.size(), nullptr,
                                                   NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
  return written_or_failed(n);
}

ngtcp2_ssize PacketWriter::written_or_failed(ngtcp2_ssize n) {
  if (n < 0) {
    liberr_ = static_cast<int>(n);
    return -1;
  }
  return n;
}

}  // namespace velmora::quic::detail
