#include "lib/udp_relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "velmora/base/as_value.hpp"
#include "velmora/base/log.hpp"
#include "velmora/protocol/binary_frame.hpp"

namespace velmora::agent {

namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// The largest frame a flow sends back: header and MAX_UDP_PAYLOAD.
constexpr std::size_t MAX_REPLY_FRAME = protocol::DATAGRAM_HEADER_LEN + protocol::MAX_UDP_PAYLOAD;
// Received QUIC datagrams are copied into a buffer of this size; nothing longer fits a QUIC packet.
// A longer one would arrive cut short, and a cut payload must never reach the server, so it is dropped.
constexpr std::size_t DATAGRAM_BUFFER_SIZE = 65536;

// A UDP socket bound to port 0 of the unspecified address of `target`'s family and connected to
// `target`; null when any step fails. Non-blocking, so that a send normally completes at once
// without a round trip through the event loop.
std::shared_ptr<udp::socket> open_flow_socket(const asio::any_io_executor& executor, const udp::endpoint& target) {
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
asio::awaitable<void> send_to_server(udp::socket& socket, std::span<const std::uint8_t> payload) {
  asio::error_code ec;
  socket.send(asio::buffer(payload.data(), payload.size()), 0, ec);
  if (ec == asio::error::would_block) {
    (void)co_await socket.async_send(asio::buffer(payload.data(), payload.size()), as_value);
  }
}

constexpr std::string_view FLOW_LIMIT_REACHED =
    "UDP flow limit of {} reached on this connection: the least recently used flows are ended to make room";
constexpr std::string_view FLOW_ENDED = "udp flow ended";

// Removes the flow's entry when its reply task ends, however it ends (idle, pushed out, connection
// gone), and says so: the one place where the end of a detached flow task is logged.
struct FlowEntry {
  UdpSessionMap& sessions;
  UdpFlowKey key;
  std::shared_ptr<udp::socket> socket;
  ~FlowEntry() {
    sessions.erase(key, socket);
    log::debug(log::targets::agent, FLOW_ENDED, {{"tunnel_id", key.tunnel_id}, {"session_id", key.session_id}});
  }
};

// Closing a flow's socket ends its reply task at once, and with it the flow.
void end_flow(const std::shared_ptr<udp::socket>& socket) {
  asio::error_code ignored;
  socket->close(ignored);
}

// Ends every flow left in the table when the datagram task ends, however it ends: the connection
// they answer on is gone, and each would otherwise hold its socket until its idle end.
struct FlowsEndWithLoop {
  UdpSessionMap& sessions;
  ~FlowsEndWithLoop() {
    for (const auto& socket : sessions.take_all()) end_flow(socket);
  }
};

// Server to Edge: every datagram from the server becomes one frame with the flow's pair. Returns
// when the flow must end (receive error, empty datagram, frame refused by the connection).
asio::awaitable<void> forward_replies(udp::socket& socket, quic::Connection& connection, UdpFlowKey key,
                                      Clock::time_point& last_heard, TunnelCounters* counters) {
  std::array<std::uint8_t, UDP_RECV_BUFFER_SIZE> received;
  std::array<std::uint8_t, MAX_REPLY_FRAME> frame;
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

// Returns once the server has been silent for `idle_timeout`. One timer per flow, moved only when it
// fires, instead of a fresh timer wait for every reply.
asio::awaitable<void> end_when_idle(const Clock::time_point& last_heard, std::chrono::milliseconds idle_timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto deadline = last_heard + idle_timeout;
    if (Clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    if (auto [ec] = co_await timer.async_wait(as_value); ec) co_return;
  }
}

asio::awaitable<void> datagram_loop(std::shared_ptr<quic::Connection> connection, std::shared_ptr<TunnelTable> tunnels,
                                    std::shared_ptr<UdpSessionMap> sessions, asio::ip::address local_host,
                                    std::chrono::milliseconds idle_timeout, std::shared_ptr<SessionFigures> figures) {
  // Flows run on this loop's strand: the loop sends on a flow's socket and the flow's reply task
  // receives on it, never at the same moment from two threads.
  const auto executor = co_await asio::this_coro::executor;
  FlowsEndWithLoop flows_end{*sessions};
  bool limit_reported = false;
  std::vector<std::uint8_t> buffer(DATAGRAM_BUFFER_SIZE);
  for (;;) {
    auto len = co_await connection->receive_datagram_into(buffer);
    if (!len) co_return;
    if (*len > buffer.size()) continue;
    auto frame = protocol::decode_datagram(std::span<const std::uint8_t>(buffer.data(), *len));
    if (!frame) continue;

    const UdpFlowKey key{frame->tunnel_id, frame->session_id};
    UdpFlow flow;
    if (auto existing = sessions->use(key)) {
      // A removed tunnel stops reaching its flows, though they run on until they end by themselves.
      if (!tunnels->contains(key.tunnel_id)) continue;
      flow = std::move(*existing);
    } else {
      auto tunnel = tunnels->get(key.tunnel_id);
      if (!tunnel) continue;
      flow.socket = open_flow_socket(executor, udp::endpoint(local_host, tunnel->local_port));
      if (!flow.socket) continue;  // the flow's next datagram tries again
      if (figures) flow.counters = figures->tunnel(key.tunnel_id);
      if (auto evicted = sessions->insert(key, flow)) {
        // Full: a flood of session ids pushes out old flows instead of locking new players out.
        if (!limit_reported) {
          log::warn(log::targets::agent, fmt::format(FLOW_LIMIT_REACHED, sessions->capacity()));
          limit_reported = true;
        }
        end_flow(evicted);
      }
      asio::co_spawn(executor, relay_session_replies(flow.socket, connection, sessions, key, idle_timeout, flow.counters),
                     asio::detached);
    }
    co_await send_to_server(*flow.socket, frame->payload);
    if (flow.counters) {
      count(&flow.counters->datagrams_to_local, 1);
      count(&flow.counters->bytes_to_local, frame->payload.size());
    }
  }
}

}  // namespace

asio::awaitable<void> relay_datagrams(std::shared_ptr<quic::Connection> connection,
                                      std::shared_ptr<TunnelTable> tunnels, std::shared_ptr<UdpSessionMap> sessions,
                                      asio::ip::address local_host, std::shared_ptr<SessionFigures> figures) {
  co_await relay_datagrams(std::move(connection), std::move(tunnels), std::move(sessions), local_host,
                           UDP_SESSION_IDLE_TIMEOUT, std::move(figures));
}

asio::awaitable<void> relay_datagrams(std::shared_ptr<quic::Connection> connection,
                                      std::shared_ptr<TunnelTable> tunnels, std::shared_ptr<UdpSessionMap> sessions,
                                      asio::ip::address local_host, std::chrono::milliseconds idle_timeout,
                                      std::shared_ptr<SessionFigures> figures) {
  co_await datagram_loop(std::move(connection), std::move(tunnels), std::move(sessions), local_host, idle_timeout,
                         std::move(figures));
}

asio::awaitable<void> relay_session_replies(std::shared_ptr<udp::socket> socket,
                                            std::shared_ptr<quic::Connection> connection,
                                            std::shared_ptr<UdpSessionMap> sessions, UdpFlowKey key,
                                            std::chrono::milliseconds idle_timeout,
                                            std::shared_ptr<TunnelCounters> counters) {
  FlowEntry entry{*sessions, key, socket};
  const PlayerPresence player(std::move(counters), &TunnelCounters::udp_flows);
  Clock::time_point last_heard = Clock::now();
  co_await (forward_replies(*socket, *connection, key, last_heard, player.counters()) ||
            end_when_idle(last_heard, idle_timeout));
}

}  // namespace velmora::agent
