// The real velmora-local-edge as a child process for integration tests: a config written into a
// fresh directory, every port chosen by the system on loopback, and its admin interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace velmora::test {

struct LocalEdgeOptions {
  std::string node_id = "test-edge";
  std::vector<std::string> tokens{"test-token"};
  // Tunnels in the config file's form; "listen" defaults to 127.0.0.1:0.
  nlohmann::json tunnels = nlohmann::json::array();
  // The config file's "tls" object (certificate and key files) when set; the Edge's own CA
  // otherwise.
  nlohmann::json tls;
  // Extra command-line arguments.
  std::vector<std::string> args;
  // An existing directory to run in, whose state (the CA among it) outlives this Edge, so that an
  // Edge started there again is trusted by the same agent; a fresh one, removed at the end, if empty.
  std::filesystem::path dir;
};

// A tunnel object in the config file's form.
nlohmann::json edge_tunnel(std::uint32_t tunnel_id, std::string_view protocol, std::uint16_t local_port,
                           bool proxy_protocol_v2 = false, std::string_view public_host = "play.example.test",
                           std::uint16_t public_port = 25565);

class LocalEdgeProcess {
 public:
  // Starts the Edge and waits (at most `timeout`) until it is ready; fails the test otherwise. The
  // limit is generous: a sanitizer build on a busy machine can take many seconds to start.
  explicit LocalEdgeProcess(const LocalEdgeOptions& options = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(60));
  ~LocalEdgeProcess();

  bool ready() const { return ready_; }
  // UDP port of the QUIC listener and "127.0.0.1:port".
  std::uint16_t quic_port() const { return quic_port_; }
  // TCP port of the admin interface.
  std::uint16_t admin_port() const { return admin_port_; }
  std::string edge_addr() const;
  // The CA certificate the agent trusts with --ca-cert.
  std::filesystem::path ca_cert_path() const;
  std::string ca_cert_pem() const;
  const std::filesystem::path& dir() const { return dir_; }

  // Sends one admin command and gives its answer (an {"ok":false} object on a transport failure).
  nlohmann::json admin(const nlohmann::json& command, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The player port the Edge listens on for this tunnel, from `status`.
  std::optional<std::uint16_t> tunnel_port(std::uint32_t tunnel_id);
  // Waits for the first event of `kind` newer than seq `after`.
  std::optional<nlohmann::json> wait_event(const std::string& kind, std::chrono::milliseconds timeout,
                                           std::uint64_t after = 0);
  // Every event of `kind` so far.
  std::vector<nlohmann::json> events(const std::string& kind = {});

  Child& child() { return *child_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
  std::uint16_t quic_port_ = 0;
  std::uint16_t admin_port_ = 0;
  int admin_fd_ = -1;
  bool own_dir_ = true;
  std::string admin_buffer_;
};

// The built velmora-local-edge.
std::string edge_binary();

}  // namespace velmora::test
