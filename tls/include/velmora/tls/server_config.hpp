// TLS server credentials for the local Edge and for tests, and a small certificate authority that
// makes them.
#pragma once

#include <gnutls/gnutls.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/error.hpp"

namespace velmora::tls {

// An immutable server configuration: one certificate chain and its key.
class ServerConfig {
 public:
  virtual ~ServerConfig() = default;
  virtual gnutls_certificate_credentials_t credentials() const = 0;
  virtual const std::string& priority() const = 0;
};

// From PEM texts of the certificate chain (leaf first) and of the private key.
Result<std::shared_ptr<const ServerConfig>> build_tls_server_config(std::string_view cert_chain_pem,
                                                                    std::string_view key_pem);

// Prepares a new server session made from `config` (`extra_priority` appended as for the client);
// `config` must outlive the session.
Result<void> configure_server_session(gnutls_session_t session, const ServerConfig& config,
                                      std::string_view extra_priority = {});

struct PemPair {
  std::string cert_pem;
  std::string key_pem;
};

// A new self-signed CA certificate (ECDSA P-256) named `common_name`, valid for ten years.
Result<PemPair> generate_certificate_authority(std::string_view common_name);

// When a certificate is valid: from `not_before` to `not_after` (whole seconds).
struct CertificateValidity {
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};

// A server certificate signed by `ca` for the given DNS names and IP address texts, valid for
// a year from an hour ago unless `validity` says otherwise (tests of expired and early
// certificates); `cert_pem` holds the leaf followed by the CA certificate.
Result<PemPair> issue_server_certificate(const PemPair& ca, const std::vector<std::string>& dns_names,
                                         const std::vector<std::string>& ip_addresses,
                                         std::optional<CertificateValidity> validity = std::nullopt);

// A self-signed server certificate (no CA) for the given names, for tests of refusal.
Result<PemPair> generate_self_signed_server(const std::vector<std::string>& dns_names,
                                            const std::vector<std::string>& ip_addresses);

}  // namespace velmora::tls
