// The links on this machine around the Edge connection: another agent with the same Edge, the
// path's packet size for Bedrock, the service.
#include <fmt/format.h>

#include <charconv>

#include "doctor/doctor_checks.hpp"
#include "text/display_text.hpp"
#include "text/tunnel_listing.hpp"
#include "metrics/agent_metrics.hpp"
#include "velmora/protocol/binary_frame.hpp"

namespace velmora::agent::doctor {
namespace {

constexpr std::string_view OTHER = "other agent";
constexpr std::string_view PACKET_SIZE = "bedrock packet size";
constexpr std::string_view SERVICE = "service";
constexpr std::string_view SAME_EDGE_FIX =
    "the Edge keeps one connection per token, so a second agent with the same token takes the first one's place "
    "and the two push each other off: keep one of them running (`velmora-agent service uninstall` removes the "
    "service). Doctor did not authenticate, so as not to disturb it; stop it to check the token too";
constexpr std::string_view SMALL_PATH_FIX =
    "something on the way to the Edge (a VPN, PPPoE, a tunnel) lowers the packet size: connect without it or raise "
    "its MTU, since Bedrock players' larger packets are dropped meanwhile";
constexpr std::string_view SERVICE_UNKNOWN_FIX =
    "if the agent should run unattended, mend what this line names, then check with `velmora-agent service status`";
constexpr std::string_view SERVICE_FIX = "start it again with `velmora-agent service install`, and see its log for why it stopped";

// Accepts a text only when all of it is a decimal number. Empty text, trailing characters such as
// "7a" and values above 4294967295 give nullopt, so the caller can skip a damaged label.
std::optional<std::uint32_t> number(const std::string& text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Goes over the samples twice: first to settle whether the agent is connected to `edge`, then to
// collect its tunnels. `answers` is set without a test, so call this only once a page has come
// back. The tunnels are listed even when the agent is connected elsewhere.
OtherAgent other_agent_from(const std::vector<metrics::Sample>& samples, const asio::ip::udp::endpoint& edge) {
  OtherAgent other;
  other.answers = true;
  bool connected = false;
  for (const auto& s : samples) {
    if (s.name == metrics::names::EDGE_CONNECTED) connected = s.value == 1;
    if (s.name == metrics::names::EDGE_INFO && s.label("address") == socket_address_text(edge)) {
      other.node_id = s.label("node_id");
      other.connected_here = true;
    }
  }
  // The two samples may come in either order, so they are combined after the loop. A matching
  // address alone is not enough; the connection must also be up. `node_id` may stay filled when
  // this turns out false, so read it only together with `connected_here`.
  other.connected_here = other.connected_here && connected;
  for (const auto& s : samples) {
    if (s.name != metrics::names::TUNNEL_INFO) continue;
    const auto id = number(s.label("tunnel_id"));
    const auto protocol = protocol::game_protocol_from_json(s.label("protocol"));
    const std::string local = s.label("local_address");
    // The last colon splits off the port, because an IPv6 address has colons of its own:
    // "[::1]:25565" gives 25565.
    const auto colon = local.rfind(':');
    // 0 stands for a port that is missing or unreadable; the test below refuses it along with a
    // literal 0.
    const std::uint32_t port = colon == std::string::npos ? 0 : number(local.substr(colon + 1)).value_or(0);
    // Must come before the cast to 16 bits, which would turn 65537 into port 1. A sample that
    // fails is skipped alone, and the remaining tunnels are still collected.
    if (!id || !protocol || port == 0 || port > 65535) continue;
    protocol::AgentTunnelAssignment tunnel;
    tunnel.tunnel_id = *id;
    tunnel.protocol = *protocol;
    tunnel.local_port = static_cast<std::uint16_t>(port);
    // The page shows the public address as the listing writes it; with the protocol's default
    // port the listing writes it back unchanged.
    tunnel.public_host = s.label("public_address");
    tunnel.public_port = *protocol == protocol::GameProtocol::MinecraftJava ? DEFAULT_JAVA_PORT : DEFAULT_BEDROCK_PORT;
    other.tunnels.push_back(std::move(tunnel));
  }
  return other;
}

// Only an agent connected to this same Edge is a warn. No agent, or one that is connected
// elsewhere or not at all, is ok, and `node_id` is used only in the last case, where it has been
// filled.
CheckLine other_agent_line(const OtherAgent& other, const std::string& status_address) {
  if (!other.answers) {
    return {std::string(OTHER), CheckLevel::Ok, fmt::format("no agent answers at {} (its status endpoint)", status_address), {}};
  }
  if (!other.connected_here) {
    return {std::string(OTHER), CheckLevel::Ok,
            fmt::format("an agent answers at {}, and it is not connected to this Edge", status_address), {}};
  }
  return {std::string(OTHER), CheckLevel::Warn,
          fmt::format("an agent on this computer is already connected to this Edge (node {}): its status endpoint at {} "
                      "says so",
                      other.node_id, status_address),
          std::string(SAME_EDGE_FIX)};
}

// Compares the path's size with the largest datagram frame of the protocol; an exact fit is
// enough. The shortfall is a FAIL only when a Bedrock tunnel would suffer from it.
CheckLine datagram_size_line(std::size_t largest, bool any_bedrock) {
  const std::size_t need = protocol::MAX_DATAGRAM_FRAME_LEN;
  if (largest >= need) {
    return {std::string(PACKET_SIZE), CheckLevel::Ok,
            fmt::format("the path to the Edge carries datagrams of {} bytes; Bedrock needs {}", largest, need), {}};
  }
  const std::string found =
      fmt::format("the path to the Edge carries datagrams of only {} bytes; Bedrock needs {}", largest, need);
  // The small size is still reported, with the reason why it does no harm here, so the reader
  // learns of it before adding a Bedrock tunnel.
  if (!any_bedrock) return {std::string(PACKET_SIZE), CheckLevel::Ok, found + " (no Bedrock tunnel here)", {}};
  return {std::string(PACKET_SIZE), CheckLevel::Fail, found, std::string(SMALL_PATH_FIX)};
}

// A service manager that could not be asked gives a warn and not a FAIL, since the agent can also
// run without a service.
CheckLine service_line(const Result<ServiceState>& facts) {
  if (!facts) {
    return {std::string(SERVICE), CheckLevel::Warn, fmt::format("cannot tell: {}", format_error_chain(facts.error())),
            std::string(SERVICE_UNKNOWN_FIX)};
  }
  // Copied so that its end can be trimmed: report_text puts ". To fix: " behind a warn, and
  // "stopped." would otherwise read "stopped.. To fix: ".
  std::string text = facts->text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
  // Warns only for a service that is installed and known to be stopped. One that is not installed,
  // or whose running state is anything but No, is reported as ok with the manager's text.
  if (facts->installed && facts->running == ServiceState::Running::No) {
    return {std::string(SERVICE), CheckLevel::Warn, text, std::string(SERVICE_FIX)};
  }
  return {std::string(SERVICE), CheckLevel::Ok, text, {}};
}

}  // namespace velmora::agent::doctor
