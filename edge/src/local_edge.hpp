// The local Edge: accepts agents over QUIC, authenticates them, and carries the players of its
// tunnels to the newest authenticated agent. Everything runs on one thread of one io_context, so
// the state below needs no locks.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_link.hpp"
#include "edge_config.hpp"
#include "event_log.hpp"
#include "velmora/base/error.hpp"
#include "velmora/quic/endpoint.hpp"
#include "velmora/tls/server_config.hpp"

namespace velmora::edge {

class TunnelListener;

// The `auth_err` reason for a token the Edge does not know.
inline constexpr std::string_view UNKNOWN_TOKEN_REASON = "unknown agent token";

class LocalEdge : public AgentHub, public std::enable_shared_from_this<LocalEdge> {
 public:
  LocalEdge(asio::io_context& io, EdgeConfig config);
  ~LocalEdge();

  // Binds the QUIC listener and every tunnel's player listener, then starts accepting agents.
  Result<void> start(std::shared_ptr<const tls::ServerConfig> tls);

  // Closes the listeners and every agent connection.
  void stop();

  // Where the QUIC listener is bound (the port the system chose when the configuration said 0).
  asio::ip::udp::endpoint quic_endpoint() const;

  EventLog& events() override { return events_; }
  const EdgeConfig& config() const override { return config_; }
  asio::any_io_executor executor() const override { return io_.get_executor(); }

  // Listening addresses, tunnels and connected agents, for the admin interface.
  nlohmann::json status() const;

  // Replaces the tunnel list: re-binds player listeners that changed (all or nothing) and sends
  // `tunnel_sync` with the new list to every authenticated agent. Gives how many agents got it.
  Result<std::size_t> replace_tunnels(std::vector<EdgeTunnel> tunnels);
  // Sends `revoke` with the reason to every authenticated agent; gives how many.
  std::size_t revoke(const std::string& reason);
  // The next `auth` is answered with `auth_err` carrying this reason, whatever its token.
  void refuse_next_auth(std::string reason);
  // Closes every agent connection; gives how many.
  std::size_t close_agents();
  // Writes these bytes as they are on every authenticated agent's control stream; gives how many.
  std::size_t send_raw(std::vector<std::uint8_t> bytes);

  // --- for the agent links (`AgentHub`) and tunnel listeners ---

  std::vector<protocol::AgentTunnelAssignment> assignments() const override;
  std::optional<std::string> judge_auth(const std::string& token) override;
  void register_agent(const std::shared_ptr<AgentLink>& link) override;
  void unregister_agent(const AgentLink& link) override;
  // The agent that new players are carried to: the most recently authenticated one still connected.
  std::shared_ptr<AgentLink> current_agent() const;
  void deliver_udp(std::uint32_t tunnel_id, std::uint32_t session_id, std::span<const std::uint8_t> payload) override;

 private:
  asio::awaitable<void> accept_agents();
  Result<std::shared_ptr<TunnelListener>> open_listener(const EdgeTunnel& tunnel);

  asio::io_context& io_;
  EdgeConfig config_;
  EventLog events_;
  std::shared_ptr<quic::Listener> listener_;
  std::vector<EdgeTunnel> tunnels_;
  std::map<std::uint32_t, std::shared_ptr<TunnelListener>> listeners_;
  // One active connection per token; `agent_order_` remembers who authenticated last.
  std::map<std::string, std::shared_ptr<AgentLink>> agents_;
  std::vector<std::weak_ptr<AgentLink>> agent_order_;
  // Every connection, authenticated or not, so that stopping can close them all.
  std::vector<std::weak_ptr<AgentLink>> links_;
  std::optional<std::string> refuse_next_;
  std::uint64_t next_link_id_ = 1;
  bool stopped_ = false;
};

}  // namespace velmora::edge
