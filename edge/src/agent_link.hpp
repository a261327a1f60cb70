// One agent's QUIC connection to the Edge: the control stream (auth, ping/pong, probe reports,
// frames pushed by the Edge) and the datagrams of its Bedrock players.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "edge_config.hpp"
#include "event_log.hpp"
#include "velmora/protocol/control_frame.hpp"
#include "velmora/quic/endpoint.hpp"

namespace velmora::edge {

class AgentLink;

// What a link needs of the Edge that accepted it (`LocalEdge`).
class AgentHub {
 public:
  virtual asio::any_io_executor executor() const = 0;
  virtual EventLog& events() = 0;
  virtual const EdgeConfig& config() const = 0;
  // The assignment list agents are given.
  virtual std::vector<protocol::AgentTunnelAssignment> assignments() const = 0;
  // Decides an `auth`: nullopt to accept, or the `auth_err` reason.
  virtual std::optional<std::string> judge_auth(const std::string& token) = 0;
  // Makes `link` the active connection of its token (closing an older one) and the one players go to.
  virtual void register_agent(const std::shared_ptr<AgentLink>& link) = 0;
  virtual void unregister_agent(const AgentLink& link) = 0;
  // A datagram frame from an agent, for a Bedrock player.
  virtual void deliver_udp(std::uint32_t tunnel_id, std::uint32_t session_id, std::span<const std::uint8_t> payload) = 0;

 protected:
  ~AgentHub() = default;
};

class AgentLink : public std::enable_shared_from_this<AgentLink> {
 public:
  // Longest wait for the control stream and the `auth` frame of a new connection.
  static constexpr auto AUTH_TIMEOUT = std::chrono::seconds(10);
  // Longest wait for the agent to hang up after `auth_err`, before the Edge closes by itself.
  static constexpr auto REFUSAL_LINGER = std::chrono::seconds(5);
  // Frames queued for the control stream beyond this mean the agent stopped reading: it is closed.
  static constexpr std::size_t MAX_QUEUED_FRAMES = 1024;

  AgentLink(std::shared_ptr<AgentHub> edge, std::shared_ptr<quic::Connection> connection, std::uint64_t id);

  // Serves the connection from `auth` to its end.
  asio::awaitable<void> serve();

  // Queues a frame for the control stream; false when the link is closed or the queue is full.
  bool send(const protocol::ControlFrame& frame);
  // Queues raw bytes for the control stream, exactly as given.
  bool send_raw(std::vector<std::uint8_t> bytes);
  // Closes the connection; every task of the link ends.
  void close();

  quic::Connection& connection() { return *connection_; }
  std::uint64_t id() const { return id_; }
  const std::string& token() const { return token_; }
  const std::string& peer() const { return peer_; }

 private:
  using Outbox = asio::experimental::channel<void(std::error_code, std::vector<std::uint8_t>)>;

  asio::awaitable<void> write_frames(std::shared_ptr<quic::Stream> control);
  asio::awaitable<void> read_frames(std::shared_ptr<quic::Stream> control);
  asio::awaitable<void> receive_datagrams();
  asio::awaitable<void> refuse(std::shared_ptr<quic::Stream> control, std::string reason);

  std::shared_ptr<AgentHub> edge_;
  std::shared_ptr<quic::Connection> connection_;
  std::uint64_t id_;
  std::string token_;
  std::string peer_;
  Outbox outbox_;
  bool closed_ = false;
};

}  // namespace velmora::edge
