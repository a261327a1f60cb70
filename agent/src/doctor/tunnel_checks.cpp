// Each tunnel's local server, asked the game's own status query.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "doctor/doctor_checks.hpp"
#include "text/display_text.hpp"
#include "text/tunnel_listing.hpp"
#include "velmora/protocol/minecraft_bedrock.hpp"
#include "velmora/protocol/minecraft_java.hpp"

namespace velmora::agent::doctor {
namespace {

constexpr std::string_view DOWN_FIX =
    "start the game server, or set the tunnel's local port in the dashboard to the port it listens on; the agent "
    "looks for it at --local-host ({})";
constexpr std::string_view OTHER_PROGRAM_FIX =
    "another program answers on that port: set the tunnel's local port in the dashboard to the game server's port";
constexpr std::string_view NOT_ALLOWED_FIX =
    "add {} to --local-ports (or VELMORA_LOCAL_PORTS), or set the tunnel's local port in the dashboard to an allowed one";

std::string check_name(const protocol::AgentTunnelAssignment& tunnel) { return fmt::format("tunnel {}", tunnel.tunnel_id); }

std::string tunnel_text(const protocol::AgentTunnelAssignment& tunnel, const asio::ip::address& local_host) {
  return fmt::format("{} {}", protocol_label(tunnel.protocol), tunnel_route_text(tunnel, local_host));
}

std::string game_name(protocol::GameProtocol protocol) {
  return protocol == protocol::GameProtocol::MinecraftJava ? "Minecraft Java" : "Minecraft Bedrock";
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::string java_status_summary(const std::string& json) {
  const auto status = nlohmann::json::parse(json, nullptr, false);
  if (status.is_discarded() || !status.is_object()) return {};
  std::vector<std::string> parts;
  if (const auto version = status.find("version"); version != status.end() && version->is_object()) {
    if (const auto name = version->find("name"); name != version->end() && name->is_string()) {
      parts.push_back(fmt::format("version {}", name->get<std::string>()));
    }
  }
  if (const auto players = status.find("players"); players != status.end() && players->is_object()) {
    const auto online = players->find("online");
    const auto max = players->find("max");
    if (online != players->end() && online->is_number_integer() && max != players->end() && max->is_number_integer()) {
      parts.push_back(fmt::format("{} of {} players", online->get<std::int64_t>(), max->get<std::int64_t>()));
    }
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string bedrock_pong_summary(const std::string& server_id) {
  // "MCPE;name;protocol;version;players;max;..."
  const auto fields = split(server_id, ';');
  if (fields.size() < 2 || (fields[0] != "MCPE" && fields[0] != "MCEE")) return {};
  std::string text = fmt::format("\"{}\"", fields[1]);
  if (fields.size() >= 6) text += fmt::format(" (version {}, {} of {} players)", fields[3], fields[4], fields[5]);
  return text;
}

std::optional<CheckLine> tunnel_port_verdict(const protocol::AgentTunnelAssignment& tunnel,
                                             const std::optional<LocalPortList>& allowed) {
  if (!allowed || allowed->contains(tunnel.local_port)) return std::nullopt;
  return CheckLine{check_name(tunnel), CheckLevel::Fail,
                   fmt::format("{}: local port {} is not on the allowed list, so the agent refuses its players",
                               protocol_label(tunnel.protocol), tunnel.local_port),
                   fmt::format(NOT_ALLOWED_FIX, tunnel.local_port)};
}

CheckLine tunnel_line(const protocol::AgentTunnelAssignment& tunnel, const asio::ip::address& local_host,
                      const protocol::ProbeOutcome& outcome, const std::string& answer) {
  const std::string what = tunnel_text(tunnel, local_host);
  const std::string game = game_name(tunnel.protocol);
  if (outcome.ok) {
    const std::string summary = tunnel.protocol == protocol::GameProtocol::MinecraftJava ? java_status_summary(answer)
                                                                                         : bedrock_pong_summary(answer);
    return {check_name(tunnel), CheckLevel::Ok,
            fmt::format("{}: a {} server answers{}", what, game, summary.empty() ? "" : ": " + summary), {}};
  }
  // The screening's verdict: something answered, and it is not the game.
  if (outcome.detail.starts_with("non-")) {
    return {check_name(tunnel), CheckLevel::Fail,
            fmt::format("{}: something answers, but not as a {} server ({})", what, game, outcome.detail),
            std::string(OTHER_PROGRAM_FIX)};
  }
  return {check_name(tunnel), CheckLevel::Fail, fmt::format("{}: no {} server answers ({})", what, game, outcome.detail),
          fmt::format(DOWN_FIX, local_host.to_string())};
}

asio::awaitable<CheckLine> check_tunnel(const protocol::AgentTunnelAssignment& tunnel, asio::ip::address local_host,
                                        const std::optional<LocalPortList>& allowed) {
  if (auto refused = tunnel_port_verdict(tunnel, allowed)) co_return std::move(*refused);
  if (tunnel.protocol == protocol::GameProtocol::MinecraftJava) {
    auto reading = protocol::read_java_status({local_host, tunnel.local_port});
    auto reply = co_await std::move(reading);
    co_return tunnel_line(tunnel, local_host, reply.outcome, reply.status_json);
  }
  auto reading = protocol::read_bedrock_pong({local_host, tunnel.local_port});
  auto reply = co_await std::move(reading);
  co_return tunnel_line(tunnel, local_host, reply.outcome, reply.server_id);
}

}  // namespace velmora::agent::doctor
