#include "lib/datagram_relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>

#include "velmora/protocol/binary_frame.hpp"

namespace velmora::agent {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// A socket bound to port 0 of the unspecified address of `target`'s family and connected to it.
std::shared_ptr<asio::ip::udp::socket> open_flow_socket(const asio::any_io_executor& executor,
                                                        const asio::ip::udp::endpoint& target) {
  auto socket = std::make_shared<asio::ip::udp::socket>(executor);
  asio::error_code ec;
  socket->open(target.protocol(), ec);
  if (!ec) socket->bind(asio::ip::udp::endpoint(target.protocol(), 0), ec);
  if (!ec) socket->connect(target, ec);
  if (ec) return nullptr;
  return socket;
}

}  // namespace

asio::awaitable<void> relay_datagrams(std::shared_ptr<quic::Connection> connection, std::shared_ptr<TunnelTable> tunnels,
                                      std::shared_ptr<UdpSessionMap> sessions, asio::ip::address local_host) {
  // Flows and this task share one strand: a flow's socket is sent on here and received on in its
  // reply task, never at the same instant from two threads.
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto datagram = co_await connection->receive_datagram();
    if (!datagram) co_return;
    auto frame = protocol::decode_datagram(*datagram);
    if (!frame) continue;
    auto tunnel = tunnels->get(frame->tunnel_id);
    if (!tunnel) continue;

    const UdpFlowKey key{frame->tunnel_id, frame->session_id};
    auto socket = sessions->get(key).value_or(nullptr);
    if (!socket) {
      socket = open_flow_socket(executor, asio::ip::udp::endpoint(local_host, tunnel->local_port));
      if (!socket) continue;  // the flow's next datagram tries again
      sessions->insert_or_assign(key, socket);
      asio::co_spawn(executor, relay_session_replies(socket, connection, sessions, key), asio::detached);
    }
    (void)co_await socket->async_send(asio::buffer(frame->payload.data(), frame->payload.size()), as_result);
  }
}

asio::awaitable<void> relay_session_replies(std::shared_ptr<asio::ip::udp::socket> socket,
                                            std::shared_ptr<quic::Connection> connection,
                                            std::shared_ptr<UdpSessionMap> sessions, UdpFlowKey key) {
  std::array<std::uint8_t, UDP_RECV_BUFFER_SIZE> buffer;
  asio::steady_timer idle(co_await asio::this_coro::executor);
  for (;;) {
    idle.expires_after(UDP_SESSION_IDLE_TIMEOUT);
    auto received = co_await (socket->async_receive(asio::buffer(buffer), as_result) || idle.async_wait(as_result));
    if (received.index() != 0) break;  // the server stayed silent
    auto [ec, n] = std::get<0>(received);
    if (ec || n == 0) break;
    auto frame = protocol::encode_datagram(key.tunnel_id, key.session_id, std::span<const std::uint8_t>(buffer.data(), n));
    if (!frame) continue;  // larger than a tunnel datagram may carry: only this reply is lost
    if (!connection->send_datagram(*frame)) break;
  }
  sessions->erase(key);
}

}  // namespace velmora::agent
