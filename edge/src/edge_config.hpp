// The local Edge's configuration file: where it listens, whom it admits and which tunnels it serves.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmora/base/error.hpp"
#include "velmora/protocol/control_frame.hpp"

namespace velmora::edge {

// One tunnel: what the agent is told (`assignment`) and where the Edge takes its players.
struct EdgeTunnel {
  protocol::AgentTunnelAssignment assignment;
  // Address the Edge listens on for this tunnel's players (TCP for Java, UDP for Bedrock);
  // default 127.0.0.1:0, a port chosen by the system and reported in the log and by `status`.
  asio::ip::address player_host = asio::ip::make_address_v4("127.0.0.1");
  std::uint16_t player_port = 0;

  friend bool operator==(const EdgeTunnel&, const EdgeTunnel&) = default;
};

// Where the TLS certificate comes from.
struct EdgeTlsSettings {
  // PEM files of the certificate chain (leaf first) and its key; when both are absent the Edge
  // makes its own CA and server certificate in the state directory on first start.
  std::optional<std::filesystem::path> cert_file;
  std::optional<std::filesystem::path> key_file;
  // Names the self-made server certificate is valid for.
  std::vector<std::string> dns_names{"localhost"};
  std::vector<std::string> ip_addresses{"127.0.0.1"};
};

struct EdgeConfig {
  // UDP address of the QUIC listener; default 127.0.0.1:7000.
  asio::ip::udp::endpoint listen{asio::ip::make_address_v4("127.0.0.1"), 7000};
  // Sent as `edge_node_id` in `auth_ok`; default "local-edge".
  std::string node_id = "local-edge";
  // Agent tokens that authenticate; every other token gets `auth_err`.
  std::vector<std::string> tokens;
  std::vector<EdgeTunnel> tunnels;
  // Holds the self-made CA and server certificate; default "edge-state" beside the working directory.
  std::filesystem::path state_dir = "edge-state";
  // Loopback TCP address of the admin interface (JSON lines); absent: no admin interface.
  std::optional<asio::ip::tcp::endpoint> admin;
  EdgeTlsSettings tls;
};

// Parses the configuration text; relative paths are taken relative to `base_dir`.
Result<EdgeConfig> parse_edge_config(std::string_view text, const std::filesystem::path& base_dir);

// Reads and parses the file at `path`.
Result<EdgeConfig> load_edge_config(const std::filesystem::path& path);

// Parses a list of tunnels in the configuration's JSON form (used by the admin interface too).
Result<std::vector<EdgeTunnel>> parse_edge_tunnels(const nlohmann::json& list);

// "127.0.0.1:7000" or "[::1]:7000": a socket address literal, never a host name.
Result<std::pair<asio::ip::address, std::uint16_t>> parse_socket_address(std::string_view text);

// A tunnel in the configuration's JSON form, with the player address it actually listens on.
nlohmann::json tunnel_json(const EdgeTunnel& tunnel);

}  // namespace velmora::edge
