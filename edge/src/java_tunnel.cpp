// Java tunnels: one TCP listener per tunnel; every player becomes one bidirectional stream on the
// agent's connection, opened with the stream header and relayed both ways with half-close.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <vector>

#include "agent_link.hpp"
#include "local_edge.hpp"
#include "tunnel_listener.hpp"
#include "velmora/base/accept_backoff.hpp"
#include "velmora/base/address_text.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/base/log.hpp"
#include "velmora/protocol/binary_frame.hpp"

namespace velmora::edge {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Bytes moved per read from the player; the agent's relay copies in chunks of the same size.
constexpr std::size_t RELAY_CHUNK = 8192;
// Bytes moved per write to the player: a receive batch from the agent is often tens of kilobytes
// (one GRO datagram is up to 64 KiB), and writing it in one send costs the player's socket one
// wake-up instead of eight.
constexpr std::size_t PLAYER_WRITE_CHUNK = 65536;
// Application error code for streams the Edge abandons (the player's connection failed).
constexpr std::uint64_t STREAM_ABORTED = 1;

struct RelayEnd {
  std::shared_ptr<tcp::socket> player;
  std::shared_ptr<quic::Stream> stream;
  bool failed = false;

  // Either side failing ends both: the player's socket is closed and the stream reset in both
  // directions, so the other direction's pending read returns instead of waiting for ever.
  void abort() {
    if (failed) return;
    failed = true;
    std::error_code ignored;
    player->close(ignored);
    stream->reset(STREAM_ABORTED);
    stream->stop_sending(STREAM_ABORTED);
  }
};

asio::awaitable<std::uint64_t> player_to_agent(std::shared_ptr<RelayEnd> relay) {
  std::array<std::uint8_t, RELAY_CHUNK> buffer;
  std::uint64_t total = 0;
  while (true) {
    auto [ec, n] = co_await relay->player->async_read_some(asio::buffer(buffer), as_value);
    if (ec == asio::error::eof) {
      // The player half-closed: pass it on, and keep the other direction running.
      auto finished = co_await relay->stream->finish();
      if (!finished) relay->abort();
      break;
    }
    if (ec) {
      relay->abort();
      break;
    }
    auto written = co_await relay->stream->write_all(std::span<const std::uint8_t>(buffer.data(), n));
    if (!written) {
      relay->abort();
      break;
    }
    total += n;
  }
  co_return total;
}

asio::awaitable<std::uint64_t> agent_to_player(std::shared_ptr<RelayEnd> relay) {
  std::vector<std::uint8_t> buffer(PLAYER_WRITE_CHUNK);
  std::uint64_t total = 0;
  while (true) {
    auto n = co_await relay->stream->read_some(buffer);
    if (!n) {
      relay->abort();
      break;
    }
    if (*n == 0) {
      std::error_code ignored;
      relay->player->shutdown(tcp::socket::shutdown_send, ignored);
      break;
    }
    auto [ec, written] =
        co_await asio::async_write(*relay->player, asio::buffer(buffer.data(), *n), as_value);
    if (ec) {
      relay->abort();
      break;
    }
    total += written;
  }
  co_return total;
}

class JavaListener final : public TunnelListener, public std::enable_shared_from_this<JavaListener> {
 public:
  JavaListener(std::shared_ptr<LocalEdge> edge, EdgeTunnel tunnel)
      : edge_(std::move(edge)), tunnel_(std::move(tunnel)), acceptor_(edge_->executor()) {}

  Result<void> bind() {
    tcp::endpoint endpoint(tunnel_.player_host, tunnel_.player_port);
    std::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return fail(Error(ec.message()).context(bind_error_context()));
    }
    tunnel_.player_port = acceptor_.local_endpoint().port();
    return {};
  }

  void start() { asio::co_spawn(edge_->executor(), accept_players(shared_from_this()), asio::detached); }

  EdgeTunnel tunnel() const override { return tunnel_; }
  void update(const protocol::AgentTunnelAssignment& assignment) override { tunnel_.assignment = assignment; }
  void stop() override {
    std::error_code ignored;
    acceptor_.close(ignored);
  }
  void deliver(std::uint32_t, std::span<const std::uint8_t>) override {}

 private:
  std::string bind_error_context() const {
    return "failed to listen on " + socket_address_text(tunnel_.player_host, tunnel_.player_port) + " for tunnel " +
           std::to_string(tunnel_.assignment.tunnel_id);
  }

  static asio::awaitable<void> accept_players(std::shared_ptr<JavaListener> self) {
    AcceptBackoff backoff(log::targets::edge, "player port of tunnel " + std::to_string(self->tunnel_.assignment.tunnel_id));
    while (true) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(as_value);
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) break;
      if (ec) {
        co_await backoff.failed(ec);
        continue;
      }
      backoff.accepted();
      asio::co_spawn(self->edge_->executor(), relay_player(self, std::make_shared<tcp::socket>(std::move(socket))),
                     asio::detached);
    }
  }

  static asio::awaitable<void> relay_player(std::shared_ptr<JavaListener> self, std::shared_ptr<tcp::socket> player) {
    auto& events = self->edge_->events();
    const auto tunnel_id = self->tunnel_.assignment.tunnel_id;
    std::error_code ec;
    auto remote = player->remote_endpoint(ec);
    if (ec) co_return;
    // A dual-stack listener reports IPv4 players as ::ffff:a.b.c.d; the agent and the game server
    // should see them as the IPv4 players they are.
    if (remote.address().is_v6() && remote.address().to_v6().is_v4_mapped()) {
      remote = tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()), remote.port());
    }
    player->set_option(tcp::no_delay(true), ec);
    std::string player_text = socket_address_text(remote.address(), remote.port());

    auto agent = self->edge_->current_agent();
    if (!agent) {
      events.record("player_refused", {{"tunnel_id", tunnel_id}, {"player", player_text}, {"reason", "no agent"}});
      co_return;
    }
    auto stream = co_await agent->connection().open_bidi_stream();
    if (!stream) {
      events.record("player_refused", {{"tunnel_id", tunnel_id},
                                       {"player", player_text},
                                       {"reason", format_error_chain(stream.error())}});
      co_return;
    }
    bool proxy_v2 = self->tunnel_.assignment.proxy_protocol_v2;
    auto header = protocol::encode_stream_header(tunnel_id, remote, proxy_v2);
    auto header_written = co_await (*stream)->write_all(header);
    if (!header_written) {
      (*stream)->reset(STREAM_ABORTED);
      co_return;
    }
    events.record("stream_opened", {{"tunnel_id", tunnel_id},
                                    {"player", player_text},
                                    {"link", agent->id()},
                                    {"proxy_v2", proxy_v2}});
    log::info(log::targets::edge, "player stream opened", {{"tunnel_id", tunnel_id}, {"player", player_text}});

    auto relay = std::make_shared<RelayEnd>(RelayEnd{player, *stream});
    auto [up, down] = co_await (player_to_agent(relay) && agent_to_player(relay));
    player->close(ec);
    events.record("stream_closed", {{"tunnel_id", tunnel_id},
                                    {"player", player_text},
                                    {"bytes_to_agent", up},
                                    {"bytes_to_player", down},
                                    {"aborted", relay->failed}});
    log::info(log::targets::edge, "player stream closed",
              {{"tunnel_id", tunnel_id}, {"player", player_text}, {"bytes_to_agent", up}, {"bytes_to_player", down}});
  }

  std::shared_ptr<LocalEdge> edge_;
  EdgeTunnel tunnel_;
  tcp::acceptor acceptor_;
};

}  // namespace

Result<std::shared_ptr<TunnelListener>> open_java_listener(const std::shared_ptr<LocalEdge>& edge, const EdgeTunnel& tunnel) {
  auto listener = std::make_shared<JavaListener>(edge, tunnel);
  if (auto ok = listener->bind(); !ok) return fail(ok.error());
  listener->start();
  return listener;
}

}  // namespace velmora::edge
