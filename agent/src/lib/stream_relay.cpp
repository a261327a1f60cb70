/*
 * Carries each stream accepted from the Edge connection to a local TCP server. A relay decodes the
 * stream header, looks up the tunnel's port, connects, and sends any PROXY header and early
 * payload before two copy loops start. The loops share the socket and stream on one strand, and
 * the server's side decides when the relay ends. Setup failures come back as a `Result`, which the
 * accept loop logs at debug level.
 */
#include "lib/stream_relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <vector>

#include "velmora/base/log.hpp"
#include "velmora/protocol/binary_frame.hpp"
#include "velmora/protocol/proxy_v2.hpp"

namespace velmora::agent {

namespace {

using namespace asio::experimental::awaitable_operators;
// Errors arrive as a tuple element instead of an exception, so a failed or cancelled operation
// ends a loop by an ordinary branch.
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view RELAY_ENDED = "tcp stream relay ended";
constexpr std::string_view CLOSED_BEFORE_HEADER = "stream closed before header";
constexpr std::string_view UNASSIGNED_TUNNEL = "unassigned tunnel_id ";

// Reads until the header decodes; gives it and every byte received so far.
asio::awaitable<Result<std::pair<protocol::StreamHeader, std::vector<std::uint8_t>>>> read_header(quic::Stream& stream) {
  std::vector<std::uint8_t> received;
  received.reserve(HEADER_READ_CHUNK);
  std::array<std::uint8_t, HEADER_READ_CHUNK> chunk;
  for (;;) {
    auto n = co_await stream.read_some(chunk);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return fail(std::string(CLOSED_BEFORE_HEADER));
    received.insert(received.end(), chunk.begin(), chunk.begin() + *n);
    auto header = protocol::decode_stream_header(received);
    if (header) co_return std::pair{*header, std::move(received)};
    // Only a truncated header earns another read, and only while less than one chunk has arrived.
    // This bounds the buffer below two chunks even if the header never completes.
    if (header.error().kind() != protocol::ProtocolError::Kind::Truncated || received.size() >= HEADER_READ_CHUNK) {
      co_return fail(header.error().message());
    }
  }
}

asio::awaitable<Result<void>> write_tcp(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), as_result);
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

// Player to server. When the player is done (or anything fails) the server gets end of input;
// then this direction waits to be cancelled, so that only the server's side ends the relay.
asio::awaitable<void> copy_inbound(quic::Stream& stream, asio::ip::tcp::socket& socket) {
  std::vector<std::uint8_t> buffer(RELAY_BUFFER_SIZE);
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n || *n == 0) break;
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), *n), as_result);
    if (ec) break;
  }
  asio::error_code ignored;
  // Closes only the sending half: a player that sends a request and then ends its side can still
  // receive the whole reply.
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  // This timer never expires by itself. Returning here instead would complete the `||` in the
  // relay and cancel the outbound copy while the server is still answering.
  asio::steady_timer parked(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await parked.async_wait(as_result);
}

// Server to player, until the server closes its side or a copy fails.
asio::awaitable<void> copy_outbound(asio::ip::tcp::socket& socket, quic::Stream& stream) {
  std::vector<std::uint8_t> buffer(RELAY_BUFFER_SIZE);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), as_result);
    // End of file arrives as an error code too, so a normal close and a failure both end the relay
    // here.
    if (ec || n == 0) co_return;
    if (!co_await stream.write_all(std::span<const std::uint8_t>(buffer.data(), n))) co_return;
  }
}

}  // namespace

asio::awaitable<Result<void>> relay_tcp_stream(std::shared_ptr<quic::Stream> stream, std::shared_ptr<TunnelTable> tunnels,
                                               asio::ip::address local_host) {
  auto header = co_await read_header(*stream);
  if (!header) co_return fail(std::move(header.error()));
  const auto& [stream_header, received] = *header;

  auto tunnel = tunnels->get(stream_header.tunnel_id);
  // Gives up this relay's share before the long copy phase, so an open relay does not keep the
  // table of an ended connection alive. The table is not consulted again: a later sync does not
  // redirect a running relay.
  tunnels.reset();
  if (!tunnel) co_return fail(std::string(UNASSIGNED_TUNNEL) + std::to_string(stream_header.tunnel_id));

  const asio::ip::tcp::endpoint target(local_host, tunnel->local_port);
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  if (auto [ec] = co_await socket.async_connect(target, as_result); ec) co_return fail(ec.message());
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);

  // The PROXY header must be the first bytes the server reads, so it goes out before any payload.
  if (stream_header.proxy_v2) {
    auto proxy = protocol::encode_proxy_v2_tcp_header(stream_header.client_addr, target);
    if (auto w = co_await write_tcp(socket, proxy); !w) co_return w;
  }
  // Header reads may take in payload as well. With 50 bytes received and a header of 20, the
  // remaining 30 are forwarded here; the copy loop would never see them.
  if (received.size() > stream_header.header_len) {
    auto early = std::span<const std::uint8_t>(received).subspan(stream_header.header_len);
    if (auto w = co_await write_tcp(socket, early); !w) co_return w;
  }

  // The first loop to return cancels the other, and both have stopped before the socket goes out
  // of scope. Finishing the stream comes afterwards, when no outbound write can still follow.
  co_await (copy_inbound(*stream, socket) || copy_outbound(socket, *stream));
  (void)co_await stream->finish();
  co_return Result<void>{};
}

asio::awaitable<void> accept_tunnel_streams(std::shared_ptr<quic::Connection> connection,
                                            std::shared_ptr<TunnelTable> tunnels, asio::ip::address local_host,
                                            asio::any_io_executor relay_executor) {
  for (;;) {
    auto stream = co_await connection->accept_bidi_stream();
    if (!stream) co_return;
    // The two loops of a relay use the same socket, so each relay gets its own strand while
    // different relays can run in parallel.
    asio::co_spawn(asio::make_strand(relay_executor), relay_tcp_stream(std::move(*stream), tunnels, local_host),
                   [](std::exception_ptr, Result<void> result) {
                     if (!result) log::debug(log::targets::agent, RELAY_ENDED, {{"error", result.error().message()}});
                   });
  }
}

}  // namespace velmora::agent
