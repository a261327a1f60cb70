/*
 * Turns a trust choice into a reusable client configuration, and that configuration into settings
 * on one GnuTLS session. Building it parses the PEM anchors, composes the priority string and
 * tries both out, so bad input fails before any connection. Each session then gets its own
 * credentials, filled from the PEM anchors. When the server is to be verified, a handshake hook
 * adds to those same credentials the public roots matching the chain the server sent, just before
 * GnuTLS verifies it.
 */
#include "velmora/tls/client_config.hpp"

#include <fmt/format.h>
#include <gnutls/x509.h>

#include <span>
#include <utility>

#include "certificate_names.hpp"
#include "gnutls_error.hpp"
#include "issuing_roots.hpp"
#include "priorities.hpp"
#include "priority.hpp"
#include "server_name.hpp"
#include "velmora/tls/pem.hpp"

namespace velmora::tls {
namespace {

// Immutable once built, so sessions can share one instance through the pointer to const. It holds
// the anchors as DER bytes rather than as GnuTLS credentials, because the hook changes the
// credentials of a session.
class GnutlsClientConfig final : public ClientConfig {
 public:
  GnutlsClientConfig(std::vector<std::vector<std::uint8_t>> pem_anchors, std::string priority, bool verifies)
      : pem_anchors_(std::move(pem_anchors)), priority_(std::move(priority)), verifies_(verifies) {}

  const std::vector<std::vector<std::uint8_t>>& pem_anchors() const override { return pem_anchors_; }
  const std::string& priority() const override { return priority_; }
  bool verifies_server() const override { return verifies_; }

 private:
  std::vector<std::vector<std::uint8_t>> pem_anchors_;
  std::string priority_;
  bool verifies_;
};

// The result is negative on failure and otherwise the number of certificates loaded, so callers
// must test for `rc < 0`, not for non-zero.
int add_anchor(gnutls_certificate_credentials_t credentials, std::span<const std::uint8_t> der) {
  const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  return gnutls_certificate_set_x509_trust_mem(credentials, &datum, GNUTLS_X509_FMT_DER);
}

// `index` counts from zero and the message from one: a failure at index 0 is reported as
// certificate 1.
Error unusable_pem_anchor(int rc, std::size_t index) {
  return gnutls_error(rc, fmt::format("certificate {} of the CA PEM text cannot be used as a trust anchor", index + 1));
}

Result<ClientCredentials> credentials_with(const std::vector<std::vector<std::uint8_t>>& anchors) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&raw); rc < 0) return fail(gnutls_error(rc));
  // Owned before the loop starts, so the early return for an unusable anchor also frees the
  // handle.
  ClientCredentials credentials(raw);
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    if (int rc = add_anchor(credentials.get(), anchors[i]); rc < 0) return fail(unusable_pem_anchor(rc, i));
  }
  return credentials;
}

// Runs when the server's Certificate message has arrived and before GnuTLS reads it, so the anchors
// are in place when the chain is verified. Adding nothing is no error here: the verification then
// reports the unknown issuer.
int add_issuing_roots(gnutls_session_t session, unsigned type, unsigned, unsigned incoming, const gnutls_datum_t* message) {
  if (!incoming || type != GNUTLS_HANDSHAKE_CERTIFICATE_PKT || message == nullptr) return 0;
  void* credentials = nullptr;
  // These are the credentials configure_client_session set on this session. No other session uses
  // them, so roots added here do not carry over to another connection.
  if (gnutls_credentials_get(session, GNUTLS_CRD_CERTIFICATE, &credentials) < 0 || credentials == nullptr) return 0;
  // The version decides the message layout: TLS 1.3 has a request context and per-entry extensions
  // that must be skipped.
  const bool tls13 = gnutls_protocol_get_version(session) == GNUTLS_TLS1_3;
  const auto chain = certificates_in_message(Bytes(message->data, message->size), tls13);
  if (!chain) return 0;
  for (const auto& root : issuing_public_roots(*chain)) {
    // The result is dropped on purpose: a root that cannot be loaded is simply not an anchor, and
    // verification gives the verdict.
    add_anchor(static_cast<gnutls_certificate_credentials_t>(credentials), root);
  }
  return 0;
}

}  // namespace

ClientCredentials::~ClientCredentials() {
  if (value_) gnutls_certificate_free_credentials(value_);
}

// The source is left null, so its destructor frees nothing and the handle has one owner. The
// handle itself keeps its value, so a session that refers to it stays valid across the move.
ClientCredentials::ClientCredentials(ClientCredentials&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}

ClientCredentials& ClientCredentials::operator=(ClientCredentials&& other) noexcept {
  // Without this test, self-assignment would free the handle and then keep the dangling pointer.
  if (this != &other) {
    if (value_) gnutls_certificate_free_credentials(value_);
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

Result<std::shared_ptr<const ClientConfig>> build_tls_client_config(const TlsTrust& trust) {
  const bool verifies = !std::holds_alternative<AcceptAnyCertificate>(trust);
  std::vector<std::vector<std::uint8_t>> pem_anchors;
  // For the other trust choices the anchor list stays empty.
  if (const auto* with_pem = std::get_if<PublicRootsAndPem>(&trust)) {
    auto certificates = read_pem_certificates(with_pem->pem);
    if (!certificates) return fail(std::move(certificates.error()));
    pem_anchors = std::move(*certificates);
    // Loaded once here so that an unusable anchor is reported now, not at the first handshake.
    if (auto checked = credentials_with(pem_anchors); !checked) return fail(std::move(checked.error()));
  }

  std::string priority(priorities::BASE);
  priority += verifies ? priorities::VERIFYING_SIGNATURES : priorities::SKIPPING_SIGNATURES;
  if (auto checked = check_priority(priority); !checked) return fail(std::move(checked.error()));

  return std::make_shared<const GnutlsClientConfig>(std::move(pem_anchors), std::move(priority), verifies);
}

// GnuTLS keeps only a pointer to the credentials, so the caller must hold the returned object
// until the session is deinitialised.
Result<ClientCredentials> configure_client_session(gnutls_session_t session, const ClientConfig& config,
                                                   std::string_view server_name, std::string_view extra_priority) {
  auto name = intern_server_name(server_name);
  if (!name) return fail(std::move(name.error()));

  auto credentials = credentials_with(config.pem_anchors());
  if (!credentials) return fail(std::move(credentials.error()));
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials->get()); rc < 0) {
    return fail(gnutls_error(rc));
  }
  if (auto set = set_session_priority(session, config.priority(), extra_priority); !set) return fail(std::move(set.error()));

  const VerifiedName& target = **name;
  // Server name indication carries DNS names only (RFC 6066 forbids address literals).
  if (!target.is_ip) {
    if (int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, target.dns_name.data(), target.dns_name.size()); rc < 0) {
      return fail(gnutls_error(rc));
    }
  }
  // Without verification neither the hook nor the check is installed, so the handshake does not
  // judge the chain.
  if (config.verifies_server()) {
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CERTIFICATE_PKT, GNUTLS_HOOK_POST, add_issuing_roots);
    // The chain must lead to an anchor, be valid now, name the server and permit server
    // authentication; the handshake fails otherwise. The typed data are interned and outlive the
    // session, as GnuTLS requires.
    gnutls_session_set_verify_cert2(session, const_cast<gnutls_typed_vdata_st*>(target.vdata.data()),
                                    static_cast<unsigned>(target.vdata.size()), 0);
  }
  return credentials;
}

}  // namespace velmora::tls
