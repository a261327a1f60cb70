/*
 * Runs the Edge's side of the agent protocol: start binds the QUIC listener, opens a player
 * listener per tunnel and spawns the accept loop, which wraps each connection in an AgentLink
 * served by its own coroutine. Authenticated links are tracked twice, in agents_ by token and in
 * agent_order_ by time, and current_agent combines the two to choose who carries new players.
 * Tunnel changes go through replace_tunnels, which swaps listeners_ and tunnels_ together once
 * every bind has worked. The QUIC listener must be bound before quic_endpoint or status is called,
 * since both dereference listener_.
 */
#include "local_edge.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>

#include "agent_link.hpp"
#include "tunnel_listener.hpp"
#include "velmora/base/address_text.hpp"
#include "velmora/base/log.hpp"

namespace velmora::edge {
namespace {

namespace frames = protocol::frames;

// The QUIC settings of the Edge's side: the same keep-alive and idle timeout as the agent's, so
// neither side gives up on a quiet but healthy connection before the other.
quic::Settings edge_quic_settings() { return quic::Settings{}; }

// Same tunnel id, protocol and player address: the listener can stay and just take the new
// assignment. A port of 0 asks for "any port", which the running listener already satisfies.
bool same_listener(const EdgeTunnel& running, const EdgeTunnel& wanted) {
  return running.assignment.protocol == wanted.assignment.protocol && running.player_host == wanted.player_host &&
         (wanted.player_port == 0 || wanted.player_port == running.player_port);
}

}  // namespace

// The io_context is held by reference and must outlive the Edge. The object has to be owned by a
// shared_ptr, because start reaches code that calls shared_from_this.
LocalEdge::LocalEdge(asio::io_context& io, EdgeConfig config)
    : io_(io), config_(std::move(config)), events_(io.get_executor()) {}

LocalEdge::~LocalEdge() = default;

Result<void> LocalEdge::start(std::shared_ptr<const tls::ServerConfig> tls) {
  auto listener = quic::Listener::bind(io_.get_executor(), config_.listen, std::move(tls), edge_quic_settings());
  if (!listener) {
    return fail(listener.error().context("failed to listen on " +
                                         socket_address_text(config_.listen.address(), config_.listen.port())));
  }
  listener_ = std::move(*listener);
  auto bound = listener_->local_endpoint();
  log::info(log::targets::edge, "edge listening", {{"addr", socket_address_text(bound.address(), bound.port())}});

  // The list is passed as a copy, so config_.tunnels keeps the configured ports (a 0 stays 0)
  // while tunnels_ receives the ones really bound.
  if (auto ok = replace_tunnels(config_.tunnels); !ok) return fail(ok.error());
  asio::co_spawn(io_, accept_agents(), asio::detached);
  return {};
}

void LocalEdge::stop() {
  // Set before the listener closes, so that accept_agents can tell a requested stop from an
  // unexpected failure and logs an error only for the latter.
  stopped_ = true;
  if (listener_) listener_->close();
  for (auto& [id, listener] : listeners_) listener->stop();
  // A Java listener holds a shared_ptr to this Edge, and this map holds the listener; emptying it
  // breaks that cycle so both can be destroyed.
  listeners_.clear();
  agents_.clear();
  agent_order_.clear();
  for (auto& weak : links_) {
    if (auto link = weak.lock()) link->close();
  }
  links_.clear();
}

asio::ip::udp::endpoint LocalEdge::quic_endpoint() const { return listener_->local_endpoint(); }

asio::awaitable<void> LocalEdge::accept_agents() {
  // Keeps the Edge alive while this coroutine is suspended in accept, whatever other owners do.
  auto self = shared_from_this();
  while (true) {
    auto connection = co_await listener_->accept();
    if (!connection) {
      // The listener fails accepts only once it is closed; failed handshakes never reach us.
      if (!stopped_) {
        log::error(log::targets::edge, "edge stopped accepting agents",
                   {{"error", format_error_chain(connection.error())}});
      }
      break;
    }
    auto link = std::make_shared<AgentLink>(self, std::move(*connection), next_link_id_++);
    // Pruning on each accept keeps the list near the number of living links instead of growing
    // with every connection ever made.
    std::erase_if(links_, [](const auto& weak) { return weak.expired(); });
    links_.push_back(link);
    asio::co_spawn(io_, link->serve(), asio::detached);
  }
}

nlohmann::json LocalEdge::status() const {
  auto quic = quic_endpoint();
  nlohmann::json tunnels = nlohmann::json::array();
  for (const auto& tunnel : tunnels_) {
    auto it = listeners_.find(tunnel.assignment.tunnel_id);
    tunnels.push_back(tunnel_json(it != listeners_.end() ? it->second->tunnel() : tunnel));
  }
  nlohmann::json agents = nlohmann::json::array();
  for (const auto& weak : agent_order_) {
    if (auto link = weak.lock()) agents.push_back({{"link", link->id()}, {"peer", link->peer()}, {"token", link->token()}});
  }
  return {{"node_id", config_.node_id},
          {"listen", socket_address_text(quic.address(), quic.port())},
          {"tunnels", std::move(tunnels)},
          {"agents", std::move(agents)}};
}

// Every protocol other than MinecraftJava is taken as Bedrock, so a new protocol value needs its
// own branch here.
Result<std::shared_ptr<TunnelListener>> LocalEdge::open_listener(const EdgeTunnel& tunnel) {
  if (tunnel.assignment.protocol == protocol::GameProtocol::MinecraftJava) {
    return open_java_listener(shared_from_this(), tunnel);
  }
  return open_bedrock_listener(shared_from_this(), tunnel);
}

// Success with a count of 0 is normal when no agent is connected; only a listener that fails to
// open gives an error.
Result<std::size_t> LocalEdge::replace_tunnels(std::vector<EdgeTunnel> tunnels) {
  // Bind every new listener before touching the running ones, so a port that cannot be bound
  // leaves the Edge exactly as it was.
  std::map<std::uint32_t, std::shared_ptr<TunnelListener>> next;
  std::vector<std::shared_ptr<TunnelListener>> opened;
  for (const auto& tunnel : tunnels) {
    auto id = tunnel.assignment.tunnel_id;
    if (auto it = listeners_.find(id); it != listeners_.end() && same_listener(it->second->tunnel(), tunnel)) {
      next[id] = it->second;
      continue;
    }
    auto listener = open_listener(tunnel);
    if (!listener) {
      // Only the listeners opened in this call are undone; the reused ones in next are still
      // serving and must not be stopped.
      for (auto& l : opened) l->stop();
      return fail(listener.error());
    }
    opened.push_back(*listener);
    next[id] = *listener;
  }
  for (auto& [id, listener] : listeners_) {
    auto it = next.find(id);
    // A listener goes when its tunnel id has vanished or when a newly opened one took over the id.
    // For Java this closes just the acceptor, so players already being relayed carry on.
    if (it == next.end() || it->second != listener) listener->stop();
  }
  for (auto& tunnel : tunnels) {
    // The lookup cannot miss, as the first loop stored a listener for each id. Reading the port
    // back turns a requested 0 into the real one, say 40123, before the list is stored.
    auto& listener = next.at(tunnel.assignment.tunnel_id);
    listener->update(tunnel.assignment);
    tunnel.player_port = listener->tunnel().player_port;
  }
  for (const auto& l : opened) {
    auto t = l->tunnel();
    log::info(log::targets::edge, "tunnel listening",
              {{"tunnel_id", t.assignment.tunnel_id},
               {"protocol", protocol::json_text(t.assignment.protocol)},
               {"addr", socket_address_text(t.player_host, t.player_port)}});
  }
  listeners_ = std::move(next);
  tunnels_ = std::move(tunnels);

  std::size_t sent = 0;
  if (listener_ && !agents_.empty()) {
    // Built after tunnels_ was replaced, because assignments() reads that member; agents get the
    // full new list, not a difference.
    frames::TunnelSync sync{assignments()};
    for (auto& [token, link] : agents_) sent += link->send(sync) ? 1 : 0;
    events_.record("tunnel_sync_sent", {{"agents", sent}, {"tunnels", sync.tunnels.size()}});
  }
  return sent;
}

// Sends the frame and leaves the links registered and open; close_agents is the call that
// disconnects them.
std::size_t LocalEdge::revoke(const std::string& reason) {
  std::size_t sent = 0;
  for (auto& [token, link] : agents_) sent += link->send(frames::Revoke{reason}) ? 1 : 0;
  events_.record("revoke_sent", {{"agents", sent}, {"reason", reason}});
  log::info(log::targets::edge, "access revoked", {{"reason", reason}});
  return sent;
}

void LocalEdge::refuse_next_auth(std::string reason) { refuse_next_ = std::move(reason); }

std::size_t LocalEdge::close_agents() {
  // The map is emptied before the links are closed, so an unregister_agent call that follows finds
  // nothing to erase and cannot disturb this loop. The clear is needed because a moved-from map
  // has an unspecified content.
  auto agents = std::move(agents_);
  agents_.clear();
  for (auto& [token, link] : agents) link->close();
  events_.record("agents_closed", {{"agents", agents.size()}});
  return agents.size();
}

std::size_t LocalEdge::send_raw(std::vector<std::uint8_t> bytes) {
  std::size_t sent = 0;
  for (auto& [token, link] : agents_) sent += link->send_raw(bytes) ? 1 : 0;
  events_.record("raw_sent", {{"agents", sent}, {"bytes", bytes.size()}});
  return sent;
}

std::vector<protocol::AgentTunnelAssignment> LocalEdge::assignments() const {
  std::vector<protocol::AgentTunnelAssignment> out;
  out.reserve(tunnels_.size());
  for (const auto& tunnel : tunnels_) out.push_back(tunnel.assignment);
  return out;
}

// Gives the reason for refusing, or nullopt to admit the token. A pending forced refusal is
// checked first, so it hits even a known token, and it is reset so that just one attempt is
// affected.
std::optional<std::string> LocalEdge::judge_auth(const std::string& token) {
  if (refuse_next_) {
    auto reason = std::move(*refuse_next_);
    refuse_next_.reset();
    return reason;
  }
  if (std::find(config_.tokens.begin(), config_.tokens.end(), token) == config_.tokens.end()) {
    return std::string(UNKNOWN_TOKEN_REASON);
  }
  return std::nullopt;
}

void LocalEdge::register_agent(const std::shared_ptr<AgentLink>& link) {
  // The newest connection of a token wins: an agent that reconnects before the Edge noticed its
  // old connection died must not be carried on the dead one.
  if (auto it = agents_.find(link->token()); it != agents_.end() && it->second != link) {
    events_.record("agent_replaced", {{"link", it->second->id()}, {"by", link->id()}});
    it->second->close();
  }
  // If link 1 holds a token and link 2 authenticates with it, the entry now points to link 2, and
  // a later unregister of link 1 leaves it alone.
  agents_[link->token()] = link;
  std::erase_if(agent_order_, [](const auto& weak) { return weak.expired(); });
  agent_order_.push_back(link);
}

// Compares addresses, not tokens: a replaced link has the same token as its successor and must not
// remove the successor's entry.
void LocalEdge::unregister_agent(const AgentLink& link) {
  if (auto it = agents_.find(link.token()); it != agents_.end() && it->second.get() == &link) agents_.erase(it);
  std::erase_if(agent_order_, [&](const auto& weak) {
    auto l = weak.lock();
    return !l || l.get() == &link;
  });
}

// Walks from the newest authentication back and skips links that agents_ no longer holds, since a
// replaced or closed link can linger in agent_order_ while something still owns it. Null means no
// agent is available, and the Java listener then refuses the player.
std::shared_ptr<AgentLink> LocalEdge::current_agent() const {
  for (auto it = agent_order_.rbegin(); it != agent_order_.rend(); ++it) {
    auto link = it->lock();
    if (link && agents_.contains(link->token()) && agents_.at(link->token()) == link) return link;
  }
  return nullptr;
}

void LocalEdge::deliver_udp(std::uint32_t tunnel_id, std::uint32_t session_id, std::span<const std::uint8_t> payload) {
  // Payloads for an unknown tunnel id, such as one just removed, are dropped without an error.
  if (auto it = listeners_.find(tunnel_id); it != listeners_.end()) it->second->deliver(session_id, payload);
}

}  // namespace velmora::edge
