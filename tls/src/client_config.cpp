#include "velmora/tls/client_config.hpp"

#include <fmt/format.h>
#include <gnutls/x509.h>

#include <span>
#include <utility>

#include "gnutls_error.hpp"
#include "priorities.hpp"
#include "priority.hpp"
#include "server_name.hpp"
#include "velmora/tls/pem.hpp"
#include "velmora/tls/public_roots.hpp"

namespace velmora::tls {
namespace {

class GnutlsClientConfig final : public ClientConfig {
 public:
  GnutlsClientConfig(gnutls_certificate_credentials_t credentials, std::string priority, bool verifies)
      : credentials_(credentials), priority_(std::move(priority)), verifies_(verifies) {}
  ~GnutlsClientConfig() override { gnutls_certificate_free_credentials(credentials_); }
  GnutlsClientConfig(const GnutlsClientConfig&) = delete;
  GnutlsClientConfig& operator=(const GnutlsClientConfig&) = delete;

  gnutls_certificate_credentials_t credentials() const override { return credentials_; }
  const std::string& priority() const override { return priority_; }
  bool verifies_server() const override { return verifies_; }

 private:
  gnutls_certificate_credentials_t credentials_;
  std::string priority_;
  bool verifies_;
};

// Owns credentials until they are handed to a configuration.
struct CredentialsHolder {
  gnutls_certificate_credentials_t value = nullptr;
  ~CredentialsHolder() {
    if (value) gnutls_certificate_free_credentials(value);
  }
  gnutls_certificate_credentials_t release() { return std::exchange(value, nullptr); }
};

int add_anchor(gnutls_certificate_credentials_t credentials, std::span<const std::uint8_t> der) {
  const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  return gnutls_certificate_set_x509_trust_mem(credentials, &datum, GNUTLS_X509_FMT_DER);
}

Result<void> add_public_roots(gnutls_certificate_credentials_t credentials) {
  for (const auto& der : public_root_certificates()) {
    if (int rc = add_anchor(credentials, der); rc < 0) return fail(gnutls_error(rc, "built-in root certificate is not usable"));
  }
  return {};
}

Result<void> add_pem_anchors(gnutls_certificate_credentials_t credentials, std::string_view pem) {
  auto certificates = read_pem_certificates(pem);
  if (!certificates) return fail(std::move(certificates.error()));
  for (std::size_t i = 0; i < certificates->size(); ++i) {
    if (int rc = add_anchor(credentials, (*certificates)[i]); rc < 0) {
      return fail(gnutls_error(
          rc, fmt::format("certificate {} of the CA PEM text cannot be used as a trust anchor", i + 1)));
    }
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<const ClientConfig>> build_tls_client_config(const TlsTrust& trust) {
  CredentialsHolder credentials;
  if (int rc = gnutls_certificate_allocate_credentials(&credentials.value); rc < 0) return fail(gnutls_error(rc));

  const bool verifies = !std::holds_alternative<AcceptAnyCertificate>(trust);
  if (verifies) {
    if (auto added = add_public_roots(credentials.value); !added) return fail(std::move(added.error()));
  }
  if (const auto* with_pem = std::get_if<PublicRootsAndPem>(&trust)) {
    if (auto added = add_pem_anchors(credentials.value, with_pem->pem); !added) return fail(std::move(added.error()));
  }

  std::string priority(priorities::BASE);
  priority += verifies ? priorities::VERIFYING_SIGNATURES : priorities::SKIPPING_SIGNATURES;
  if (auto checked = check_priority(priority); !checked) return fail(std::move(checked.error()));

  return std::make_shared<const GnutlsClientConfig>(credentials.release(), std::move(priority), verifies);
}

Result<void> configure_client_session(gnutls_session_t session, const ClientConfig& config,
                                      std::string_view server_name, std::string_view extra_priority) {
  auto name = intern_server_name(server_name);
  if (!name) return fail(std::move(name.error()));

  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, config.credentials()); rc < 0) {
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
  if (config.verifies_server()) {
    // The chain must lead to an anchor, be valid now, name the server and permit server
    // authentication; the handshake fails otherwise. The typed data are interned and outlive the
    // session, as GnuTLS requires.
    gnutls_session_set_verify_cert2(session, const_cast<gnutls_typed_vdata_st*>(target.vdata.data()),
                                    static_cast<unsigned>(target.vdata.size()), 0);
  }
  return {};
}

}  // namespace velmora::tls
