// The stream task and the TCP relay: every player TCP connection arrives as a bidirectional stream
// opened by the Edge, and each one is joined to a new TCP connection to the tunnel's local server.
// Both are templates over what they need of a stream and of the connection (`RelayStream`,
// `StreamSource`): the session runs them on QUIC, the tests also on in-memory streams that fail
// at a chosen operation.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "relays/copy_buffer.hpp"
#include "relays/idle_end.hpp"
#include "relays/relay_executor.hpp"
#include "relays/tcp_relay_set.hpp"
#include "tunnels/session_figures.hpp"
#include "tunnels/tunnel_table.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/base/error.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/within.hpp"
#include "velmora/protocol/binary_frame.hpp"
#include "velmora/protocol/proxy_v2.hpp"
#include "velmora/quic/write_hint.hpp"

namespace velmora::agent {

// Largest single read while the stream header is incomplete, and the size at which an incomplete
// header is given up.
inline constexpr std::size_t HEADER_READ_CHUNK = 64;
// Longest wait for a complete stream header. A stream that never completes one would otherwise hold
// one of the connection's stream slots for ever; after it the stream is reset both ways.
inline constexpr std::chrono::milliseconds STREAM_HEADER_TIMEOUT{10'000};
// Application error code of the reset of a stream whose header did not arrive in time.
inline constexpr std::uint64_t STREAM_HEADER_TIMEOUT_CODE = 0;
// Size of each direction's copy buffer, reused for the whole connection (the server-to-player one
// while the server sends little at a time).
inline constexpr std::size_t RELAY_BUFFER_SIZE = 8192;
// Size of the server-to-player buffer while the server sends more than one small buffer holds (a
// download, the world a player receives on joining). A read costs about the same whatever it
// carries, so eight times fewer reads take a fifth off what the agent spends per byte. The buffer is
// small again whenever the relay waits for the server, so a quiet player holds only the small one.
inline constexpr std::size_t RELAY_BULK_BUFFER_SIZE = 65536;
// Longest wait for the local server once the player has half-closed: the server may still answer
// (and each answer starts the wait again), but one that neither answers nor closes would hold the
// relay, its socket and its place in the player count for ever. As long as a UDP flow's idle end.
inline constexpr std::chrono::milliseconds HALF_CLOSED_IDLE_TIMEOUT{60'000};
// Application error code of the reset of a stream refused because the relay cap is reached.
inline constexpr std::uint64_t RELAY_LIMIT_CODE = 0;

// The DEBUG message of a relay that ended before its copy phase (field `error`).
inline constexpr std::string_view TCP_RELAY_ENDED = "tcp stream relay ended";
inline constexpr std::string_view STREAM_CLOSED_BEFORE_HEADER = "stream closed before header";
inline constexpr std::string_view UNASSIGNED_TUNNEL = "unassigned tunnel_id ";
inline constexpr std::string_view HEADER_TIMED_OUT = "no complete stream header within {}ms";
inline constexpr std::string_view RELAY_LIMIT_REACHED =
    "TCP relay limit reached on this connection ({} relays, {} with the UDP flows; the descriptor limit less its "
    "reserve): new players are refused until others leave; raise the descriptor limit (ulimit -n) to serve more";

// A player's stream: reads of what arrived (0 at its end), whole writes, the end of the send half,
// and the abrupt end of either half with an application code.
template <class S>
concept RelayStream = requires(S& stream, std::span<std::uint8_t> in, std::span<const std::uint8_t> out,
                               std::uint64_t code) {
  { stream.read_some(in) } -> std::same_as<asio::awaitable<Result<std::size_t>>>;
  { stream.write_all(out, quic::WriteHint::last) } -> std::same_as<asio::awaitable<Result<void>>>;
  { stream.finish() } -> std::same_as<asio::awaitable<Result<void>>>;
  stream.reset(code);
  stream.stop_sending(code);
};

// Where the streams the Edge opens come from: each accept waits for the next one and fails once the
// connection takes no more.
template <class C>
concept StreamSource = requires(C& connection) { connection.accept_bidi_stream(); };

namespace tcp_relay_detail {

using asio::ip::tcp;
using relay_detail::Clock;

// The decoded header and everything read from the stream so far; the bytes after `header_len` are
// the player's first bytes.
struct ReceivedHeader {
  protocol::StreamHeader header;
  std::vector<std::uint8_t> bytes;
};

// Reads in pieces of at most HEADER_READ_CHUNK bytes until the header decodes, so that little of
// the player's data is pulled in before the local connection exists.
template <RelayStream Stream>
asio::awaitable<Result<ReceivedHeader>> read_stream_header(Stream& stream) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(HEADER_READ_CHUNK);
  std::array<std::uint8_t, HEADER_READ_CHUNK> chunk;
  for (;;) {
    auto n = co_await stream.read_some(chunk);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return fail(std::string(STREAM_CLOSED_BEFORE_HEADER));
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    auto header = protocol::decode_stream_header(bytes);
    if (header) co_return ReceivedHeader{*header, std::move(bytes)};
    if (header.error().kind() != protocol::ProtocolError::Kind::Truncated || bytes.size() >= HEADER_READ_CHUNK) {
      co_return fail(Error::of(header.error()));
    }
  }
}

// Player to server. When the player has finished (or the stream broke, or the server stopped
// taking bytes) the server gets end of input; the relay then lives on until the server's side ends
// it, because the server may still answer after a half-close, but no longer than `idle` without a
// byte from the server (`last_heard`).
template <RelayStream Stream>
asio::awaitable<void> copy_player_to_server(Stream& stream, tcp::socket& socket, std::atomic<std::uint64_t>* counted,
                                            Clock::time_point& last_heard, std::chrono::milliseconds idle) {
  relay_detail::CopyBuffer buffer(RELAY_BUFFER_SIZE);
  for (;;) {
    auto n = co_await stream.read_some(std::span<std::uint8_t>(buffer.data(), buffer.size()));
    if (!n || *n == 0) break;
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), *n), as_value);
    if (ec) break;
    count(counted, written);
  }
  asio::error_code ignored;  // "not connected" when the server has already gone
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  last_heard = Clock::now();
  co_await relay_detail::end_when_idle(last_heard, idle);
}

// Server to player, until the server closes its side or a copy fails; then the player's stream is
// finished toward the Edge. Returning ends the relay and cuts the other direction off.
// A full read tells the stream that more follows, so that a burst leaves in a few large sends
// instead of one per buffer, and makes the next read a large one (RELAY_BULK_BUFFER_SIZE); a read
// that then finds the socket empty sends what the stream holds (an empty write) and takes the small
// buffer back before it waits.
template <RelayStream Stream>
asio::awaitable<void> copy_server_to_player(tcp::socket& socket, Stream& stream, std::atomic<std::uint64_t>* counted,
                                            Clock::time_point& last_heard) {
  relay_detail::CopyBuffer buffer(RELAY_BUFFER_SIZE);
  // A read that finds bytes waiting is made at once; only an empty socket waits for readability
  // through the event loop. During a download that saves a trip through the loop per buffer.
  asio::error_code blocking;
  socket.non_blocking(true, blocking);
  bool held = false;  // the last write said that more follows
  for (;;) {
    asio::error_code ec;
    std::size_t n = 0;
    if (!blocking) n = socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (blocking || ec == asio::error::would_block) {
      if (held && !co_await stream.write_all({}, quic::WriteHint::last)) break;
      held = false;
      buffer.resize(RELAY_BUFFER_SIZE);
      std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), as_value);
    }
    if (ec || n == 0) break;
    last_heard = Clock::now();
    const bool more = n == buffer.size();
    const auto read = std::span<const std::uint8_t>(buffer.data(), n);
    if (!co_await stream.write_all(read, more ? quic::WriteHint::more_follows : quic::WriteHint::last)) {
      break;
    }
    held = more;
    count(counted, n);
    if (more) buffer.resize(RELAY_BULK_BUFFER_SIZE);
  }
  (void)co_await stream.finish();
}

// The stream's header, or an error when it is broken or not complete within `timeout`; a stream
// that timed out is reset both ways, which gives its slot back to the Edge.
template <RelayStream Stream>
asio::awaitable<Result<ReceivedHeader>> read_stream_header_until(Stream& stream, std::chrono::milliseconds timeout) {
  auto reading = within(read_stream_header(stream), timeout);
  auto header = co_await std::move(reading);
  if (header) co_return std::move(*header);
  stream.reset(STREAM_HEADER_TIMEOUT_CODE);
  stream.stop_sending(STREAM_HEADER_TIMEOUT_CODE);
  co_return fail(fmt::format(HEADER_TIMED_OUT, timeout.count()));
}

// Ends the relays of the stream task when it ends, however it ends.
struct RelaysEndWithTask {
  TcpRelaySet& relays;
  ~RelaysEndWithTask() { relays.end_all(); }
};

}  // namespace tcp_relay_detail

// One player connection: reads the stream header (within `header_timeout`), looks the tunnel up,
// connects to local_host and the tunnel's local port, sends the PROXY v2 header when asked and the
// early data, then copies both ways until the local server closes, or until the server has been
// silent for `half_closed_idle` after the player half-closed. Gives an error only for a failure
// before the copy phase.
// With `figures`, the player counts in its tunnel's counters from the lookup to the end, and so do
// the player's bytes (to_local) and the server's (to_edge). With a `slot`, the local socket is
// closed, and the relay ended, when the slot's set is ended.
template <RelayStream Stream>
asio::awaitable<Result<void>> relay_tcp_stream(std::shared_ptr<Stream> stream, std::shared_ptr<TunnelTable> tunnels,
                                               asio::ip::address local_host,
                                               std::shared_ptr<SessionFigures> figures = nullptr,
                                               std::chrono::milliseconds header_timeout = STREAM_HEADER_TIMEOUT,
                                               std::optional<TcpRelaySet::Slot> slot = std::nullopt,
                                               std::chrono::milliseconds half_closed_idle = HALF_CLOSED_IDLE_TIMEOUT) {
  using namespace asio::experimental::awaitable_operators;
  using namespace tcp_relay_detail;
  auto received = co_await read_stream_header_until(*stream, header_timeout);
  if (!received) co_return fail(std::move(received.error()));
  const protocol::StreamHeader& header = received->header;

  // A copy of the entry: the table is not held while connecting or relaying.
  auto tunnel = tunnels->get(header.tunnel_id);
  tunnels.reset();
  if (!tunnel) co_return fail(std::string(UNASSIGNED_TUNNEL) + std::to_string(header.tunnel_id));
  const PlayerPresence player(figures ? figures->tunnel(header.tunnel_id) : nullptr, &TunnelCounters::tcp_players);
  TunnelCounters* counters = player.counters();
  std::atomic<std::uint64_t>* to_local = counters ? &counters->bytes_to_local : nullptr;
  std::atomic<std::uint64_t>* to_edge = counters ? &counters->bytes_to_edge : nullptr;

  const tcp::endpoint target(local_host, tunnel->local_port);
  const auto executor = co_await asio::this_coro::executor;
  const auto held = std::make_shared<tcp::socket>(executor);
  tcp::socket& socket = *held;
  if (slot) slot->hold(executor, held);
  if (auto [ec] = co_await socket.async_connect(target, as_value); ec) co_return fail(ec.message());
  asio::error_code ignored;  // game packets are small; a socket without NODELAY still works, only slower
  socket.set_option(tcp::no_delay(true), ignored);

  // The PROXY header and the player's first bytes leave in one write, in this order, before
  // anything the copy phase sends.
  std::vector<std::uint8_t> proxy_header;
  if (header.proxy_v2) proxy_header = protocol::encode_proxy_v2_tcp_header(header.client_addr, target);
  const auto early = std::span<const std::uint8_t>(received->bytes).subspan(header.header_len);
  if (!proxy_header.empty() || !early.empty()) {
    const std::array<asio::const_buffer, 2> first{asio::buffer(proxy_header), asio::buffer(early.data(), early.size())};
    if (auto [ec, n] = co_await asio::async_write(socket, first, as_value); ec) co_return fail(ec.message());
    count(to_local, early.size());
  }
  received->bytes = {};

  Clock::time_point last_heard = Clock::now();
  co_await (copy_server_to_player(socket, *stream, to_edge, last_heard) ||
            copy_player_to_server(*stream, socket, to_local, last_heard, half_closed_idle));
  co_return Result<void>{};
}

// Accepts the streams the Edge opens until the connection stops accepting them, and starts one
// detached relay per stream (`new_relay_executor`: on the loop of its thread, or a strand of its
// own where several threads serve the executor). A stream beyond the cap of `relays` is reset at
// once (a WARN line the first time). However this task ends (the connection gone, cancelled), its
// relays end with it: their players went with the connection. Relays count into `figures` when
// given.
template <StreamSource Connection>
asio::awaitable<void> accept_tunnel_streams(std::shared_ptr<Connection> connection,
                                            std::shared_ptr<TunnelTable> tunnels, asio::ip::address local_host,
                                            std::shared_ptr<SessionFigures> figures = nullptr,
                                            std::chrono::milliseconds header_timeout = STREAM_HEADER_TIMEOUT,
                                            std::shared_ptr<TcpRelaySet> relays = nullptr,
                                            std::chrono::milliseconds half_closed_idle = HALF_CLOSED_IDLE_TIMEOUT) {
  using namespace tcp_relay_detail;
  const auto executor = co_await asio::this_coro::executor;
  if (!relays) relays = std::make_shared<TcpRelaySet>();
  const RelaysEndWithTask relays_end{*relays};
  bool limit_reported = false;
  for (;;) {
    auto stream = co_await connection->accept_bidi_stream();
    if (!stream) co_return;
    auto slot = relays->admit();
    if (!slot) {
      (*stream)->reset(RELAY_LIMIT_CODE);
      (*stream)->stop_sending(RELAY_LIMIT_CODE);
      if (!limit_reported) {
        log::warn(log::targets::agent, fmt::format(RELAY_LIMIT_REACHED, relays->capacity(), relays->shared_capacity()));
        limit_reported = true;
      }
      continue;
    }
    // Detached: no cancellation slot is bound; the relay ends through its slot instead.
    asio::co_spawn(new_relay_executor(executor),
                   relay_tcp_stream(std::move(*stream), tunnels, local_host, figures, header_timeout,
                                    std::move(slot), half_closed_idle),
                   [](std::exception_ptr, Result<void> result) {
                     if (!result) {
                       log::debug(log::targets::agent, TCP_RELAY_ENDED, {{"error", format_error_chain(result.error())}});
                     }
                   });
  }
}

}  // namespace velmora::agent
