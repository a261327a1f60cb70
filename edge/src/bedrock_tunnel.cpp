// Bedrock tunnels: one UDP socket per tunnel. Each player address gets a session id of its own
// (stable while the player keeps talking); its datagrams travel to the agent as datagram frames
// and the agent's replies are sent back to that address.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <map>

#include "agent_link.hpp"
#include "local_edge.hpp"
#include "tunnel_listener.hpp"
#include "velmora/base/address_text.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/base/log.hpp"
#include "velmora/protocol/binary_frame.hpp"

namespace velmora::edge {
namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// A player silent in both directions for this long is forgotten; its next datagram gets a new
// session id. Longer than the agent's own 60 s flow timeout, so the two never disagree about a
// live flow.
constexpr auto PLAYER_IDLE_TIMEOUT = std::chrono::seconds(120);
constexpr auto SWEEP_INTERVAL = std::chrono::seconds(30);

struct PlayerFlow {
  std::uint32_t session_id = 0;
  udp::endpoint player;
  Clock::time_point last_seen;
};

class BedrockListener final : public TunnelListener, public std::enable_shared_from_this<BedrockListener> {
 public:
  BedrockListener(std::shared_ptr<LocalEdge> edge, EdgeTunnel tunnel)
      : edge_(std::move(edge)), tunnel_(std::move(tunnel)), socket_(edge_->executor()), sweep_(edge_->executor()) {}

  Result<void> bind() {
    udp::endpoint endpoint(tunnel_.player_host, tunnel_.player_port);
    std::error_code ec;
    socket_.open(endpoint.protocol(), ec);
    if (!ec) socket_.bind(endpoint, ec);
    // Replies are sent without waiting: a full socket buffer drops one datagram, as UDP may.
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) {
      return fail(Error(ec.message())
                      .context("failed to listen on " + socket_address_text(tunnel_.player_host, tunnel_.player_port) +
                               " for tunnel " + std::to_string(tunnel_.assignment.tunnel_id)));
    }
    tunnel_.player_port = socket_.local_endpoint().port();
    return {};
  }

  void start() {
    asio::co_spawn(edge_->executor(), receive_players(shared_from_this()), asio::detached);
    asio::co_spawn(edge_->executor(), sweep_idle(shared_from_this()), asio::detached);
  }

  EdgeTunnel tunnel() const override { return tunnel_; }
  void update(const protocol::AgentTunnelAssignment& assignment) override { tunnel_.assignment = assignment; }
  void stop() override {
    std::error_code ignored;
    socket_.close(ignored);
    sweep_.cancel();
  }

  void deliver(std::uint32_t session_id, std::span<const std::uint8_t> payload) override {
    auto it = by_id_.find(session_id);
    if (it == by_id_.end() || !socket_.is_open()) return;  // a flow already forgotten
    it->second.last_seen = Clock::now();
    std::error_code ignored;
    socket_.send_to(asio::buffer(payload.data(), payload.size()), it->second.player, 0, ignored);
  }

 private:
  static asio::awaitable<void> receive_players(std::shared_ptr<BedrockListener> self) {
    // Room for any UDP datagram, so an oversized one is seen as such and dropped whole instead
    // of being truncated into a corrupt game packet.
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
      udp::endpoint from;
      auto [ec, n] = co_await self->socket_.async_receive_from(asio::buffer(buffer), from,
                                                               as_value);
      if (ec == asio::error::operation_aborted || !self->socket_.is_open()) break;
      if (ec) continue;  // e.g. an ICMP error for an earlier reply
      self->forward(from, std::span<const std::uint8_t>(buffer.data(), n));
    }
  }

  void forward(const udp::endpoint& from, std::span<const std::uint8_t> payload) {
    const auto tunnel_id = tunnel_.assignment.tunnel_id;
    if (payload.size() > protocol::MAX_UDP_PAYLOAD) {
      edge_->events().record("udp_dropped",
                             {{"tunnel_id", tunnel_id}, {"reason", "payload too large"}, {"bytes", payload.size()}});
      return;
    }
    auto agent = edge_->current_agent();
    if (!agent) return;
    auto& flow = flow_for(from);
    flow.last_seen = Clock::now();
    auto frame = protocol::encode_datagram(tunnel_id, flow.session_id, payload);
    if (!frame) return;
    (void)agent->connection().send_datagram(*frame);
  }

  PlayerFlow& flow_for(const udp::endpoint& from) {
    if (auto it = by_player_.find(from); it != by_player_.end()) return by_id_.at(it->second);
    std::uint32_t id = next_session_id_++;
    if (next_session_id_ == 0) next_session_id_ = 1;
    by_player_[from] = id;
    auto& flow = by_id_[id];
    flow = PlayerFlow{id, from, Clock::now()};
    auto player_text = socket_address_text(from.address(), from.port());
    edge_->events().record("udp_session_opened",
                           {{"tunnel_id", tunnel_.assignment.tunnel_id}, {"session_id", id}, {"player", player_text}});
    log::info(log::targets::edge, "player session opened",
              {{"tunnel_id", tunnel_.assignment.tunnel_id}, {"session_id", id}, {"player", player_text}});
    return flow;
  }

  static asio::awaitable<void> sweep_idle(std::shared_ptr<BedrockListener> self) {
    while (self->socket_.is_open()) {
      self->sweep_.expires_after(SWEEP_INTERVAL);
      auto [ec] = co_await self->sweep_.async_wait(as_value);
      if (ec) break;
      auto cutoff = Clock::now() - PLAYER_IDLE_TIMEOUT;
      for (auto it = self->by_id_.begin(); it != self->by_id_.end();) {
        if (it->second.last_seen < cutoff) {
          self->edge_->events().record("udp_session_closed",
                                       {{"tunnel_id", self->tunnel_.assignment.tunnel_id}, {"session_id", it->first}});
          self->by_player_.erase(it->second.player);
          it = self->by_id_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::shared_ptr<LocalEdge> edge_;
  EdgeTunnel tunnel_;
  udp::socket socket_;
  asio::steady_timer sweep_;
  std::map<udp::endpoint, std::uint32_t> by_player_;
  std::map<std::uint32_t, PlayerFlow> by_id_;
  std::uint32_t next_session_id_ = 1;
};

}  // namespace

Result<std::shared_ptr<TunnelListener>> open_bedrock_listener(const std::shared_ptr<LocalEdge>& edge,
                                                              const EdgeTunnel& tunnel) {
  auto listener = std::make_shared<BedrockListener>(edge, tunnel);
  if (auto ok = listener->bind(); !ok) return fail(ok.error());
  listener->start();
  return listener;
}

}  // namespace velmora::edge
