/*
 * Builds a server's TLS settings from a PEM chain and key, and applies them to sessions. Building
 * loads the key pair and checks the priority string, so bad input fails there and not at the first
 * connection. The result is an immutable shared object, and each session is then given its
 * credentials and priorities.
 */
#include "velmora/tls/server_config.hpp"

#include "gnutls_datum.hpp"
#include "gnutls_error.hpp"
#include "priorities.hpp"
#include "priority.hpp"

namespace velmora::tls {
namespace {

// Sole owner of the credentials, which its destructor frees; copying is deleted because a second
// copy would free them again.
class GnutlsServerConfig final : public ServerConfig {
 public:
  GnutlsServerConfig(gnutls_certificate_credentials_t credentials, std::string priority)
      : credentials_(credentials), priority_(std::move(priority)) {}
  ~GnutlsServerConfig() override { gnutls_certificate_free_credentials(credentials_); }
  GnutlsServerConfig(const GnutlsServerConfig&) = delete;
  GnutlsServerConfig& operator=(const GnutlsServerConfig&) = delete;

  gnutls_certificate_credentials_t credentials() const override { return credentials_; }
  const std::string& priority() const override { return priority_; }

 private:
  gnutls_certificate_credentials_t credentials_;
  std::string priority_;
};

}  // namespace

Result<std::shared_ptr<const ServerConfig>> build_tls_server_config(std::string_view cert_chain_pem,
                                                                    std::string_view key_pem) {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&credentials); rc < 0) return fail(gnutls_error(rc));
  const gnutls_datum_t cert = datum_of(cert_chain_pem);
  const gnutls_datum_t key = datum_of(key_pem);
  if (int rc = gnutls_certificate_set_x509_key_mem2(credentials, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0); rc < 0) {
    gnutls_certificate_free_credentials(credentials);
    return fail(gnutls_error(rc, "failed to load the TLS server certificate and key"));
  }
  std::string priority(priorities::BASE);
  priority += priorities::SERVER_SIGNATURES;
  if (auto checked = check_priority(priority); !checked) {
    gnutls_certificate_free_credentials(credentials);
    return fail(std::move(checked.error()));
  }
  // From here the object frees the credentials, which is why only the error returns above do so by
  // hand.
  return std::make_shared<const GnutlsServerConfig>(credentials, std::move(priority));
}

Result<void> configure_server_session(gnutls_session_t session, const ServerConfig& config,
                                      std::string_view extra_priority) {
  // GnuTLS keeps a pointer to the credentials and does not copy them, so the config must outlive
  // the session.
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, config.credentials()); rc < 0) {
    return fail(gnutls_error(rc));
  }
  // The combined string is parsed again for each session, so a bad extra part is reported here
  // even though the base passed its check.
  return set_session_priority(session, config.priority(), extra_priority);
}

}  // namespace velmora::tls
