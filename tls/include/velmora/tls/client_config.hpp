// The one TLS client configuration builder: used by the QUIC connection to the Edge and by the
// control-plane HTTPS client.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "velmora/base/error.hpp"

namespace velmora::tls {

// Trust the built-in public web PKI roots only.
struct PublicRoots {};
// The built-in public roots plus every CERTIFICATE section of the PEM text.
struct PublicRootsAndPem {
  std::string pem;
};
// No anchors and no verification (SkipServerVerification): every certificate chain is accepted for
// every name. The client declares only the signature schemes rsa_pkcs1_sha256, ecdsa_secp256r1_sha256,
// ed25519 and rsa_pss_rsae_sha256, in that order; the handshake signature itself is still checked.
struct AcceptAnyCertificate {};

using TlsTrust = std::variant<PublicRoots, PublicRootsAndPem, AcceptAnyCertificate>;

// The extra priority for QUIC sessions, client and server: QUIC carries TLS 1.3 only (RFC 9001
// forbids offering older versions) and forbids the middlebox compatibility mode.
inline constexpr std::string_view QUIC_EXTRA_PRIORITY = ":-VERS-TLS1.2:%DISABLE_TLS13_COMPAT_MODE";

// An immutable client configuration, shared by reference count by every session made from it.
class ClientConfig {
 public:
  virtual ~ClientConfig() = default;
  // Credentials holding the trust anchors (none for AcceptAnyCertificate).
  virtual gnutls_certificate_credentials_t credentials() const = 0;
  // The GnuTLS priority string: versions, cipher suites and groups in preference order.
  virtual const std::string& priority() const = 0;
  // False for AcceptAnyCertificate.
  virtual bool verifies_server() const = 0;
};

// Builds the configuration; fails on a malformed PEM text or a certificate that cannot be a trust
// anchor. A PEM text without certificates is no error. No network activity.
Result<std::shared_ptr<const ClientConfig>> build_tls_client_config(const TlsTrust& trust);

// Prepares a new client session made from `config` for `server_name`: credentials, priorities
// (`extra_priority` is appended, QUIC_EXTRA_PRIORITY for QUIC), SNI for DNS
// names only, and verification of the chain against the name (a DNS name or an IP address) unless
// the configuration accepts any certificate. No ALPN and no client certificate. Fails with "invalid
// TLS server name: {}" for a name that is neither a DNS name nor an IP address. `config` must
// outlive the session (it holds the credentials the session uses).
Result<void> configure_client_session(gnutls_session_t session, const ClientConfig& config,
                                      std::string_view server_name, std::string_view extra_priority = {});

}  // namespace velmora::tls
