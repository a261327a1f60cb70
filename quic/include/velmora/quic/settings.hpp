// The options of one QUIC connection: transport parameters we advertise and local limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velmora::quic {

// The Edge connection's transport values, the defaults of every connection: the agent's and the
// local Edge's connections use them as they are.
inline constexpr std::chrono::milliseconds KEEP_ALIVE_INTERVAL{10'000};
inline constexpr std::chrono::milliseconds MAX_IDLE_TIMEOUT{45'000};
// Used for both the datagram receive buffer and the datagram send buffer.
inline constexpr std::size_t DATAGRAM_BUFFER_SIZE = 2 * 1024 * 1024;

// The congestion controllers a connection can use for what it sends.
enum class Congestion { cubic, bbr, bbr2 };

struct Settings {
  // How the connection paces what it sends to the path's capacity. Cubic by default.
  Congestion congestion = Congestion::cubic;

  // How many connections' share of the path the controller takes. The Edge connection carries
  // every player of a server, each of whom would have a TCP connection of their own playing
  // directly. The controller counts its window in segments of this many of the largest packets
  // (packets keep the path's size): its window's floor and first size are this many connections'
  // and it grows as fast as theirs together, while a loss still cuts it as one. On a path that
  // drops packets at random, one connection's window settles near 9 KB at 1% loss over 40 ms,
  // below what a hundred Bedrock players keep in flight (their datagrams then wait for room after
  // every loss), and a download crawls; with 16 the window settles about 4 times higher (the
  // square root) and never falls below 46 KB. 16.
  std::size_t congestion_weight = 16;

  // PING interval while nothing else is sent, so that neither side's idle timer (nor a NAT
  // mapping) expires on a healthy but quiet connection. Zero: off.
  std::chrono::milliseconds keep_alive_interval = KEEP_ALIVE_INTERVAL;

  // Idle timeout we advertise: the connection is lost when nothing arrives for this long (the
  // smaller of ours and the peer's applies). An unanswered handshake also fails after it.
  std::chrono::milliseconds max_idle_timeout = MAX_IDLE_TIMEOUT;

  // Bytes of received datagrams held until the application takes them; when full, the oldest
  // are dropped.
  std::size_t datagram_receive_buffer = DATAGRAM_BUFFER_SIZE;

  // Bytes of datagrams queued for sending; when full, the oldest are dropped.
  std::size_t datagram_send_buffer = DATAGRAM_BUFFER_SIZE;

  // Bidirectional streams the peer may have open at once (credit is returned as they close). An
  // open stream costs only its state until data arrives, so the limit is set for a server with
  // many players rather than the transport's usual 100. On the Edge connection it is the number
  // of Java players (one stream each) one agent can serve at the same time. 1000.
  std::uint64_t max_concurrent_bidi_streams = 1000;

  // Unidirectional streams the peer may have open at once. 100.
  std::uint64_t max_concurrent_uni_streams = 100;

  // Largest DATAGRAM frame (type, length and payload) we accept, in bytes. 65535: a datagram can
  // never be larger than the UDP packet that carries it, so a smaller value would only make us
  // refuse datagrams that a peer on a path with a larger MTU could deliver; memory stays bounded
  // by `datagram_receive_buffer`. It fits the tunnel's largest frame (8-byte header + 1350 bytes).
  std::uint64_t max_datagram_frame_size = 65535;

  // Initial receive window of each stream, in bytes; grows with use up to
  // `max_stream_receive_window`. 1 MiB.
  std::uint64_t stream_receive_window = 1024 * 1024;

  // Largest receive window one stream grows to, in bytes. 8 MiB.
  std::uint64_t max_stream_receive_window = 8 * 1024 * 1024;

  // Initial receive window of the whole connection, in bytes. It also bounds the bytes received
  // on all streams and not yet read. 4 MiB; grows up to `max_connection_receive_window`.
  std::uint64_t connection_receive_window = 4 * 1024 * 1024;

  // Largest receive window of the whole connection, in bytes. 16 MiB.
  std::uint64_t max_connection_receive_window = 16 * 1024 * 1024;

  // Bytes one stream holds for sending (written but not yet acknowledged by the peer); a write
  // waits while the buffer is full, so a peer that stops reading stalls the writer instead of
  // growing memory. The buffer follows the path: twice the congestion window (what is in flight
  // and what the next round trip takes), at least this and at most `max_stream_send_buffer`.
  // 1 MiB.
  std::size_t stream_send_buffer = 1024 * 1024;

  // Largest send buffer of one stream, in bytes: what one player can make us hold however long
  // and wide the path is. 16 MiB.
  std::size_t max_stream_send_buffer = 16 * 1024 * 1024;
};

}  // namespace velmora::quic
