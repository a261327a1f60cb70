// The run settings: where the Edge is, which TLS name to expect, the token and whom to trust,
// merged once from the `run` options and the saved configuration.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/reconnect_backoff.hpp"
#include "config/run_args.hpp"
#include "config/saved_agent_config.hpp"
#include "velmora/base/error.hpp"
#include "velmora/quic/settings.hpp"

namespace velmora::agent {

// The Edge session's own waits; the QUIC connection's keep-alive and idle timeout are the QUIC
// library's (velmora/quic/settings.hpp), the reconnect delays the back-off's.

// How long a handshake may take before the attempt fails as unanswered: far more than any real
// round trip, far less than the idle timeout a user would otherwise sit through in silence.
inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{10};
static_assert(HANDSHAKE_TIMEOUT < quic::MAX_IDLE_TIMEOUT);
// Period of the heartbeat and probe task.
inline constexpr std::chrono::seconds PROBE_INTERVAL{30};
// Longest wait for the Edge's answer to the auth frame. Our own keep-alives keep a silent Edge's
// connection open, so without it the agent would sit connected to nothing.
inline constexpr std::chrono::seconds AUTH_REPLY_TIMEOUT{10};
// TLS server name when neither the options, the saved configuration nor the edge text give one.
inline constexpr std::string_view DEFAULT_SERVER_NAME = "localhost";

// Resolved once per session, then read-only.
struct EdgeSettings {
  asio::ip::udp::endpoint edge_addr;       // where the QUIC connection goes
  std::string server_name;                 // TLS name presented and verified: DNS name or IP text
  std::string token;                       // sent in the Auth frame; never logged
  std::optional<std::string> ca_cert_pem;  // extra Edge trust anchors, parsed only when connecting
  std::chrono::milliseconds probe_interval = PROBE_INTERVAL;
  std::chrono::milliseconds auth_reply_timeout = AUTH_REPLY_TIMEOUT;
  std::chrono::milliseconds quick_end = QUICK_END;  // connections ending sooner after auth count toward the back-off
  asio::ip::address local_host;            // where the local game servers listen
  bool insecure_skip_verify = false;       // accept any Edge certificate
  std::optional<LocalPortList> local_ports;  // the only local ports relayed and probed; any when absent
  quic::Congestion congestion = quic::Congestion::cubic;  // what the agent sends is paced by it
};

// Merges the options and the saved configuration (options win): the edge text, its lookup
// (look_up_edge, the first address), then edge_settings_at. Fails with the missing-edge, resolve,
// missing-token or CA-file error, in that order of checking.
asio::awaitable<Result<EdgeSettings>> resolve_edge_settings(RunArgs args, std::optional<SavedAgentConfig> saved);

// The Edge's addresses for an edge text, in the resolver's order (the first is the one used): a
// socket address literal is its own answer, anything else goes to the system resolver, on the
// resolver service's own thread so that a slow lookup never blocks the caller's. Fails with the
// resolve error, whose innermost cause says why (no port, a bad port, the resolver's answer).
asio::awaitable<Result<std::vector<asio::ip::udp::endpoint>>> look_up_edge(std::string edge);

// The settings for the edge text `edge` found at `edge_addr`: the token, the TLS name, the trust
// anchors and the rest of the options. Fails with the missing-token or CA-file error.
Result<EdgeSettings> edge_settings_at(const std::string& edge, asio::ip::udp::endpoint edge_addr, RunArgs args,
                                      std::optional<SavedAgentConfig> saved);

// Host and port of an edge text, "host:port" or "[v6]:port" (brackets trimmed); none without a
// host or a numeric port.
std::optional<std::pair<std::string, std::uint16_t>> split_edge_text(std::string_view edge);

// "203.0.113.7:7000" or "[2001:db8::5]:7000" as an address; anything else (host names, a missing
// or bad port) gives none.
std::optional<asio::ip::udp::endpoint> parse_socket_address_literal(std::string_view text);

}  // namespace velmora::agent
