// The datagram task and the per-flow reply tasks: player UDP datagrams arrive as QUIC datagrams in
// datagram frames; every (tunnel_id, session_id) flow gets its own UDP socket toward the local
// server, and the server's replies go back in frames with the same pair. Templates over what they
// need of the connection (`DatagramLink`): the session runs them on QUIC, the tests also on an
// in-memory link that delays, drops and reorders datagrams.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "relays/idle_end.hpp"
#include "tunnels/session_figures.hpp"
#include "tunnels/tunnel_table.hpp"
#include "relays/udp_flow_map.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/base/error.hpp"
#include "velmora/base/log.hpp"
#include "velmora/protocol/binary_frame.hpp"

namespace velmora::agent {

// Longest wait for a datagram from the local server before a flow ends. Only the server's side
// counts: a player who keeps sending to a silent server does not keep the flow alive.
inline constexpr std::chrono::milliseconds UDP_FLOW_IDLE_TIMEOUT{60'000};
// Receive buffer of each flow, in bytes.
inline constexpr std::size_t UDP_RECV_BUFFER_SIZE = 1500;

// Datagrams both ways: a receive that copies into the caller's buffer and gives the datagram's full
// length (longer than the buffer: it was cut), and a send that never waits and may refuse.
template <class L>
concept DatagramLink = requires(L& link, std::span<std::uint8_t> into, std::span<const std::uint8_t> data) {
  { link.receive_datagram_into(into) } -> std::same_as<asio::awaitable<Result<std::size_t>>>;
  { link.send_datagram(data) } -> std::same_as<Result<void>>;
};

namespace udp_relay_detail {

using asio::ip::udp;
using relay_detail::Clock;
using relay_detail::end_when_idle;

// Received QUIC datagrams are copied into a buffer of this size; nothing longer fits a QUIC packet.
// A longer one would arrive cut short, and a cut payload must never reach the server, so it is dropped.
inline constexpr std::size_t DATAGRAM_RECEIVE_BUFFER = 65536;

// A UDP socket bound to port 0 of the unspecified address of `target`'s family and connected to
// `target`; null when any step fails. Non-blocking, so that a send normally completes at once
// without a round trip through the event loop.
inline std::shared_ptr<udp::socket> open_flow_socket(const asio::any_io_executor& executor,
                                                     const udp::endpoint& target) {
  auto socket = std::make_shared<udp::socket>(executor);
  asio::error_code ec;
  socket->open(target.protocol(), ec);
  if (!ec) socket->bind(udp::endpoint(target.protocol(), 0), ec);
  if (!ec) socket->connect(target, ec);
  if (!ec) socket->non_blocking(true, ec);
  if (ec) return nullptr;
  return socket;
}

// Sends one payload as one datagram (an empty payload as an empty datagram), waiting only when the
// socket's send buffer is full. The result does not matter: a lost datagram is the player's retry.
inline asio::awaitable<void> send_to_server(udp::socket& socket, std::span<const std::uint8_t> payload) {
  asio::error_code ec;
  socket.send(asio::buffer(payload.data(), payload.size()), 0, ec);
  if (ec == asio::error::would_block) {
    (void)co_await socket.async_send(asio::buffer(payload.data(), payload.size()), as_value);
  }
}

inline constexpr std::string_view FLOW_LIMIT_REACHED =
    "UDP flow limit of {} reached on this connection: the least recently used flows are ended to make room";
inline constexpr std::string_view FLOW_ENDED = "udp flow ended";

// Removes the flow's entry when its reply task ends, however it ends (idle, pushed out, connection
// gone), and says so: the one place where the end of a detached flow task is logged.
struct FlowEntry {
  UdpFlowMap& flows;
  UdpFlowKey key;
  std::shared_ptr<udp::socket> socket;
  ~FlowEntry() {
    flows.erase(key, socket);
    log::debug(log::targets::agent, FLOW_ENDED, {{"tunnel_id", key.tunnel_id}, {"session_id", key.session_id}});
  }
};

// Closing a flow's socket ends its reply task at once, and with it the flow.
inline void end_flow(const std::shared_ptr<udp::socket>& socket) {
  asio::error_code ignored;
  socket->close(ignored);
}

// Ends every flow left in the table when the datagram task ends, however it ends: the connection
// they answer on is gone, and each would otherwise hold its socket until its idle end.
struct FlowsEndWithLoop {
  UdpFlowMap& flows;
  ~FlowsEndWithLoop() {
    for (const auto& socket : flows.take_all()) end_flow(socket);
  }
};

// Server to Edge: every datagram from the server becomes one frame with the flow's pair. Returns
// when the flow must end (receive error, empty datagram, frame refused by the connection).
template <DatagramLink Link>
asio::awaitable<void> forward_replies(udp::socket& socket, Link& connection, UdpFlowKey key,
                                      Clock::time_point& last_heard, TunnelCounters* counters) {
  std::array<std::uint8_t, UDP_RECV_BUFFER_SIZE> received;
  std::array<std::uint8_t, protocol::MAX_DATAGRAM_FRAME_LEN> frame;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive(asio::buffer(received), as_value);
    if (ec || n == 0) co_return;
    last_heard = Clock::now();
    auto len = protocol::encode_datagram_into(frame, key.tunnel_id, key.session_id,
                                              std::span<const std::uint8_t>(received.data(), n));
    if (!len) continue;  // larger than a tunnel datagram may carry: only this reply is lost
    if (!connection.send_datagram(std::span<const std::uint8_t>(frame.data(), *len))) co_return;
    if (counters != nullptr) {
      count(&counters->datagrams_to_edge, 1);
      count(&counters->bytes_to_edge, n);
    }
  }
}

// One flow's replies from the local server back to the Edge. Ends after `idle_timeout` without a
// datagram from the server, on a receive error, on an empty datagram from the server, or when the
// connection refuses a frame; then removes the flow's entry from `flows`. Replies larger than
// MAX_UDP_PAYLOAD are dropped one by one. The flow counts in `counters` (when given) while it runs.
template <DatagramLink Link>
asio::awaitable<void> relay_flow_replies(std::shared_ptr<udp::socket> socket, std::shared_ptr<Link> connection,
                                         std::shared_ptr<UdpFlowMap> flows, UdpFlowKey key,
                                         std::chrono::milliseconds idle_timeout,
                                         std::shared_ptr<TunnelCounters> counters) {
  using namespace asio::experimental::awaitable_operators;
  FlowEntry entry{*flows, key, socket};
  const PlayerPresence player(std::move(counters), &TunnelCounters::udp_flows);
  Clock::time_point last_heard = Clock::now();
  co_await (forward_replies(*socket, *connection, key, last_heard, player.counters()) ||
            end_when_idle(last_heard, idle_timeout));
}

}  // namespace udp_relay_detail

// Handles the connection's datagrams one after another, in arrival order, until the connection
// stops delivering them or the task is cancelled. Run it on a strand of its own: its flows share
// that strand. Every failure costs one datagram. Flows beyond the table's capacity push out the
// least recently used one (a WARN line the first time); when this task ends, so do its flows. A flow
// ends after `idle_timeout` of silence from its server (tests use a short one). With `figures`, each
// flow counts as a player of its tunnel while it lives, and its datagrams and payload bytes count
// each way.
template <DatagramLink Link>
asio::awaitable<void> relay_datagrams(std::shared_ptr<Link> connection, std::shared_ptr<TunnelTable> tunnels,
                                      std::shared_ptr<UdpFlowMap> flows, asio::ip::address local_host,
                                      std::chrono::milliseconds idle_timeout = UDP_FLOW_IDLE_TIMEOUT,
                                      std::shared_ptr<SessionFigures> figures = nullptr) {
  using namespace udp_relay_detail;
  // Flows run on this loop's strand: the loop sends on a flow's socket and the flow's reply task
  // receives on it, never at the same moment from two threads.
  const auto executor = co_await asio::this_coro::executor;
  FlowsEndWithLoop flows_end{*flows};
  bool limit_reported = false;
  std::vector<std::uint8_t> buffer(DATAGRAM_RECEIVE_BUFFER);
  for (;;) {
    auto len = co_await connection->receive_datagram_into(buffer);
    if (!len) co_return;
    if (*len > buffer.size()) continue;
    auto frame = protocol::decode_datagram(std::span<const std::uint8_t>(buffer.data(), *len));
    if (!frame) continue;

    const UdpFlowKey key{frame->tunnel_id, frame->session_id};
    UdpFlow flow;
    if (auto existing = flows->use(key)) {
      // A removed tunnel stops reaching its flows, though they run on until they end by themselves.
      if (!tunnels->contains(key.tunnel_id)) continue;
      flow = std::move(*existing);
    } else {
      auto tunnel = tunnels->get(key.tunnel_id);
      if (!tunnel) continue;
      flow.socket = open_flow_socket(executor, udp::endpoint(local_host, tunnel->local_port));
      if (!flow.socket) continue;  // the flow's next datagram tries again
      if (figures) flow.counters = figures->tunnel(key.tunnel_id);
      if (auto evicted = flows->insert(key, flow)) {
        // Full: a flood of session ids pushes out old flows instead of locking new players out.
        if (!limit_reported) {
          log::warn(log::targets::agent, fmt::format(FLOW_LIMIT_REACHED, flows->capacity()));
          limit_reported = true;
        }
        end_flow(evicted);
      }
      asio::co_spawn(executor, relay_flow_replies(flow.socket, connection, flows, key, idle_timeout, flow.counters),
                     asio::detached);
    }
    co_await send_to_server(*flow.socket, frame->payload);
    if (flow.counters) {
      count(&flow.counters->datagrams_to_local, 1);
      count(&flow.counters->bytes_to_local, frame->payload.size());
    }
  }
}

}  // namespace velmora::agent
