/*
 * Turns one DER certificate into a plain summary: subject, issuer, alternative names and validity
 * times. The bytes are parsed into a GnuTLS certificate that lives only for the call, and each
 * value is copied out of it. Nothing is verified here: no signature is checked and no date is
 * compared with the clock.
 */
#include "velmora/tls/certificate_summary.hpp"

#include <gnutls/x509.h>

#include <array>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "gnutls_error.hpp"
#include "x509_handles.hpp"

namespace velmora::tls {
namespace {

// Copies the text GnuTLS allocated and frees it, so `datum` must be filled again before its next
// use.
std::string taken_text(gnutls_datum_t& datum) {
  std::string text(reinterpret_cast<const char*>(datum.data), datum.size);
  gnutls_free(datum.data);
  return text;
}

// The subject alternative names GnuTLS can tell us, DNS names and addresses as text.
std::vector<std::string> alternative_names(gnutls_x509_crt_t crt) {
  std::vector<std::string> names;
  for (unsigned i = 0;; ++i) {
    std::array<char, 256> value{};
    // Reset for each name, because GnuTLS overwrites it with the length of the value it found.
    std::size_t size = value.size();
    const int type = gnutls_x509_crt_get_subject_alt_name(crt, i, value.data(), &size, nullptr);
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (type == GNUTLS_SAN_DNSNAME) {
      names.emplace_back(value.data(), size);
    } else if (type == GNUTLS_SAN_IPADDRESS && size == 4) {
      std::array<unsigned char, 4> bytes{};
      std::copy_n(value.begin(), 4, bytes.begin());
      names.push_back(asio::ip::address_v4(bytes).to_string());
    } else if (type == GNUTLS_SAN_IPADDRESS && size == 16) {
      std::array<unsigned char, 16> bytes{};
      std::copy_n(value.begin(), 16, bytes.begin());
      names.push_back(asio::ip::address_v6(bytes).to_string());
    }
    // Other kinds (and names too long for the buffer) are skipped, not a reason to fail.
  }
  return names;
}

}  // namespace

Result<CertificateSummary> summarise_certificate(std::span<const std::uint8_t> der) {
  gnutls_x509_crt_t raw = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw); rc < 0) return fail(gnutls_error(rc, "cannot read the certificate"));
  X509Certificate crt(raw);
  const gnutls_datum_t input{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  if (int rc = gnutls_x509_crt_import(crt.get(), &input, GNUTLS_X509_FMT_DER); rc < 0) {
    return fail(gnutls_error(rc, "cannot read the certificate"));
  }
  CertificateSummary summary;
  gnutls_datum_t text{};
  // A name that cannot be read is left unset and does not fail the summary; only init and import
  // errors do.
  if (gnutls_x509_crt_get_dn3(crt.get(), &text, 0) == 0) summary.subject = taken_text(text);
  if (gnutls_x509_crt_get_issuer_dn3(crt.get(), &text, 0) == 0) summary.issuer = taken_text(text);
  summary.names = alternative_names(crt.get());
  summary.not_before = std::chrono::system_clock::from_time_t(gnutls_x509_crt_get_activation_time(crt.get()));
  summary.not_after = std::chrono::system_clock::from_time_t(gnutls_x509_crt_get_expiration_time(crt.get()));
  return summary;
}

}  // namespace velmora::tls
