// The checks of `velmora-agent doctor`, one link of the chain each. The judging functions are pure
// (what was found in, the line out), so each verdict is tested on its own; the few that look at
// the network say which.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "doctor/doctor_report.hpp"
#include "config/edge_settings.hpp"
#include "config/local_ports.hpp"
#include "config/run_args.hpp"
#include "config/saved_agent_config.hpp"
#include "metrics/exposition.hpp"
#include "platform/service_state.hpp"
#include "velmora/base/error.hpp"
#include "velmora/protocol/control_frame.hpp"
#include "velmora/protocol/probe_outcome.hpp"
#include "velmora/quic/certificate_rejected.hpp"
#include "velmora/tls/certificate_summary.hpp"

namespace velmora::agent::doctor {

// A certificate expiring sooner than this is a warn.
inline constexpr std::chrono::hours CERTIFICATE_WARN_BEFORE{14 * 24};
// How long the Edge's port may take to be reported closed (an ICMP error comes back within a
// round trip).
inline constexpr std::chrono::milliseconds PORT_CLOSED_WAIT{500};
// How long an agent already running here may take to answer at its status endpoint.
inline constexpr std::chrono::milliseconds OTHER_AGENT_WAIT{2'000};
// How long the path's packet size may take to grow to what Bedrock needs once connected (path
// MTU discovery confirms larger packets within a few round trips).
inline constexpr std::chrono::milliseconds PACKET_SIZE_WAIT{1'500};
// The name of the authentication check's line.
inline constexpr std::string_view AUTHENTICATION_CHECK = "authentication";

// ---- configuration ----

// Where the Edge text and the token come from, as `resolve_edge_settings` merges them.
struct ConfigFindings {
  CheckLine line;
  std::optional<SavedAgentConfig> saved;  // the file's record when it loaded
  std::optional<std::string> edge;        // the Edge text in use
  bool has_token = false;
};

// Loads the saved configuration at `path` and judges it with the options: which file, whether it
// parses, its permissions (warn when others may read it), whether a token is there.
ConfigFindings check_configuration(const RunArgs& args, const std::filesystem::path& path);

// The permission verdict for a file of POSIX mode `mode`: none when only its owner may read it.
std::optional<CheckLine> permissions_warning(const std::filesystem::path& path, unsigned mode);

// ---- the Edge ----

// The address line: what looking `edge` up (look_up_edge) gave.
CheckLine edge_address_line(const std::string& edge, const Result<std::vector<asio::ip::udp::endpoint>>& addresses);

// True when the system reports `target`'s UDP port as closed (an ICMP "port unreachable") within
// `wait`; false when nothing came back or something answered. Sends one byte that no QUIC server
// takes for a packet.
asio::awaitable<bool> udp_port_closed(asio::ip::udp::endpoint target, std::chrono::milliseconds wait);

// The UDP line: a handshake done within `took`, or none (`port_closed`: the system said the port
// is closed) or an other failure of the attempt.
CheckLine udp_line(const asio::ip::udp::endpoint& edge, const std::optional<Error>& failure, bool port_closed,
                   std::chrono::milliseconds took);

// The TLS line from the certificate that came (absent when none did), the refusal when there was
// one, and the clock.
CheckLine tls_line(const EdgeSettings& settings, const std::optional<tls::CertificateSummary>& certificate,
                   const quic::CertificateRejected* rejected, std::chrono::system_clock::time_point now);

// The authentication line: the Edge's acceptance, or the error of the attempt.
CheckLine auth_line(const Result<protocol::frames::AuthOk>& outcome);

// ---- another agent on this machine ----

// What answers at the status endpoint (`page`: its samples, or why none came).
struct OtherAgent {
  bool answers = false;            // an agent's metrics page came back
  bool connected_here = false;     // it is connected to the same Edge address
  std::string node_id;             // the Edge node it is connected to
  std::vector<protocol::AgentTunnelAssignment> tunnels;  // the tunnels it lists
};

// Reads an agent's page: is it connected, and to the Edge at `edge`?
OtherAgent other_agent_from(const std::vector<metrics::Sample>& samples, const asio::ip::udp::endpoint& edge);

// The line about an agent answering at `status_address`.
CheckLine other_agent_line(const OtherAgent& other, const std::string& status_address);

// ---- tunnels ----

// The allow-list's verdict on a tunnel: a FAIL when `allowed` is set and lacks its local port;
// none when no list is set or the port is on it.
std::optional<CheckLine> tunnel_port_verdict(const protocol::AgentTunnelAssignment& tunnel,
                                             const std::optional<LocalPortList>& allowed);

// The line for a tunnel's local server from its probe's outcome and what it said (the Java status
// JSON or the Bedrock pong text).
CheckLine tunnel_line(const protocol::AgentTunnelAssignment& tunnel, const asio::ip::address& local_host,
                      const protocol::ProbeOutcome& outcome, const std::string& answer);

// Probes the tunnel's local server with the game's own status query (after the allow-list's
// verdict, which wins when it fails).
asio::awaitable<CheckLine> check_tunnel(const protocol::AgentTunnelAssignment& tunnel, asio::ip::address local_host,
                                        const std::optional<LocalPortList>& allowed);

// "version 1.21.1, 3 of 20 players" from a Java status JSON text; empty when it says neither.
std::string java_status_summary(const std::string& json);
// "\"A Server\" (version 1.20.0, 0 of 10 players)" from a Bedrock pong's text; empty when it is not one.
std::string bedrock_pong_summary(const std::string& server_id);

// ---- the path's packet size, the service ----

// The packet-size line: `largest` is the largest datagram the path carries now.
CheckLine datagram_size_line(std::size_t largest, bool any_bedrock);

// The service line: what the system's service manager said, or why it could not be asked.
CheckLine service_line(const Result<ServiceState>& state);

}  // namespace velmora::agent::doctor
