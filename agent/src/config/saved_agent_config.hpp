// The saved agent credentials as a plain record. The file that holds them is read and written by
// pairing/saved_config.hpp; the record lives here because the run settings are merged from it.
#pragma once

#include <optional>
#include <string>

namespace velmora::agent {

// Fields in declaration order, which is also the key order in the file.
struct SavedAgentConfig {
  std::string agent_id;                    // identifier assigned by the control plane at approval
  std::string token;                       // credential sent in the `auth` control frame
  std::string edge_addr;                   // Edge address: host name or IP address, ':' and a port
  std::string server_name;                 // name the Edge's TLS certificate is verified against
  std::optional<std::string> ca_cert_pem;  // extra trust anchors for the Edge (PEM text)
  std::optional<std::string> console_url;  // web console: scheme and authority, no path

  friend bool operator==(const SavedAgentConfig&, const SavedAgentConfig&) = default;
};

}  // namespace velmora::agent
