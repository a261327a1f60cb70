// The Edge's TLS identity: given PEM files, or a CA and server certificate it makes for itself.
#pragma once

#include <filesystem>
#include <string>

#include "edge_config.hpp"
#include "velmora/base/error.hpp"

namespace velmora::edge {

struct EdgeIdentity {
  std::string cert_chain_pem;  // leaf first
  std::string key_pem;
  // The CA certificate agents trust with `--ca-cert`; empty when the certificate files were given.
  std::filesystem::path ca_cert_file;
};

// File names inside the state directory.
inline constexpr std::string_view CA_CERT_FILE = "ca.pem";
inline constexpr std::string_view CA_KEY_FILE = "ca-key.pem";
inline constexpr std::string_view SERVER_CERT_FILE = "server.pem";
inline constexpr std::string_view SERVER_KEY_FILE = "server-key.pem";

// Reads the configured PEM files, or the ones in the state directory, making any that are missing:
// the CA once (so agents keep trusting the same CA across restarts), the server certificate for
// the configured names. Key files are written with mode 0600.
Result<EdgeIdentity> load_or_create_identity(const EdgeConfig& config);

}  // namespace velmora::edge
