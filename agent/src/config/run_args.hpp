// What the `run` command line and its environment variables say; the saved configuration and the
// built-in fallbacks are applied later, when the settings are resolved.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "config/local_ports.hpp"
#include "velmora/quic/settings.hpp"

namespace velmora::agent {

struct RunArgs {
  std::optional<std::string> edge;         // Edge address: "host:port", "1.2.3.4:port", "[v6]:port"
  std::optional<std::string> server_name;  // TLS server name of the Edge
  std::optional<std::string> token;        // agent token
  std::optional<std::filesystem::path> ca_cert;  // PEM file of extra CA certificates
  std::optional<std::filesystem::path> config;   // saved configuration file
  asio::ip::address local_host = asio::ip::make_address_v4("127.0.0.1");  // where the game servers listen
  bool insecure_skip_verify = false;       // accept any Edge certificate
  std::optional<std::filesystem::path> log_file;  // where the log lines also go, rotated by size
  std::optional<asio::ip::tcp::endpoint> metrics;  // where to serve /metrics and /ready; off when absent
  std::optional<LocalPortList> local_ports;  // the only local ports relayed and probed; any when absent
  quic::Congestion congestion = quic::Congestion::cubic;  // the Edge connection's congestion controller
};

}  // namespace velmora::agent
