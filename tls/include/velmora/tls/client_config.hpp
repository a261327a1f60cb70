// The one TLS client configuration builder: used by the QUIC connection to the Edge and by the
// control-plane HTTPS client.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// An immutable client configuration, shared by reference count by every session made from it. It
// holds no parsed certificate: each session gets credentials of its own (ClientCredentials).
class ClientConfig {
 public:
  virtual ~ClientConfig() = default;
  // The DER certificates of the PEM text (none for PublicRoots and AcceptAnyCertificate).
  virtual const std::vector<std::vector<std::uint8_t>>& pem_anchors() const = 0;
  // The GnuTLS priority string: versions, cipher suites and groups in preference order.
  virtual const std::string& priority() const = 0;
  // False for AcceptAnyCertificate; a verifying configuration trusts the public roots too.
  virtual bool verifies_server() const = 0;
};

// Whether `name` can be a TLS server name: a DNS name (labels of letters, digits, hyphens and
// underscores, at most 253 characters, one trailing dot allowed) or an IP address without a zone.
bool is_valid_server_name(std::string_view name);

// Builds the configuration; fails on a malformed PEM text or a certificate that cannot be a trust
// anchor. A PEM text without certificates is no error. No network activity.
Result<std::shared_ptr<const ClientConfig>> build_tls_client_config(const TlsTrust& trust);

// The certificate credentials of one client session and the trust anchors in them: the
// configuration's PEM anchors from the start, and the public roots that can have issued the chain
// the server sends, added when its Certificate message arrives, before GnuTLS verifies it. Only
// those one or two roots are ever parsed (the whole compiled-in set takes about 3.4 MiB once parsed).
// Move-only; must outlive its session (hence nodiscard: a dropped one leaves the session dangling).
class [[nodiscard]] ClientCredentials {
 public:
  ClientCredentials() = default;
  explicit ClientCredentials(gnutls_certificate_credentials_t value) : value_(value) {}
  ~ClientCredentials();
  ClientCredentials(ClientCredentials&& other) noexcept;
  ClientCredentials& operator=(ClientCredentials&& other) noexcept;

  gnutls_certificate_credentials_t get() const { return value_; }

 private:
  gnutls_certificate_credentials_t value_ = nullptr;
};

// Prepares a new client session made from `config` for `server_name`: credentials of its own,
// priorities (`extra_priority` is appended, QUIC_EXTRA_PRIORITY for QUIC), SNI for DNS names only,
// and verification of the chain against the name (a DNS name or an IP address) unless the
// configuration accepts any certificate. No ALPN and no client certificate. Fails with "invalid TLS
// server name: {}" for a name that is neither a DNS name nor an IP address. The credentials returned
// must outlive the session; `config` need not.
[[nodiscard]] Result<ClientCredentials> configure_client_session(gnutls_session_t session, const ClientConfig& config,
                                                                 std::string_view server_name,
                                                                 std::string_view extra_priority = {});

}  // namespace velmora::tls
