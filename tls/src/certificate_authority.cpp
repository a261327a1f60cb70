// The small certificate authority of server_config.hpp: ECDSA P-256 keys, SHA-256 signatures.
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <asio/ip/address.hpp>
#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "gnutls_datum.hpp"
#include "gnutls_error.hpp"
#include "x509_handles.hpp"
#include "velmora/tls/server_config.hpp"

namespace velmora::tls {
namespace {

constexpr std::time_t DAY = 24 * 60 * 60;
// Years are counted as 365 days, so this is 315,360,000 seconds; leap days are not added and the
// end falls a few days before the tenth anniversary.
constexpr std::time_t CA_LIFETIME = 10 * 365 * DAY;
constexpr std::time_t SERVER_LIFETIME = 365 * DAY;
// Valid from an hour ago, so that a peer whose clock is a little behind still accepts it.
constexpr std::time_t BACKDATE = 60 * 60;
// The common name of a leaf that is given neither a DNS name nor an IP address.
constexpr std::string_view DEFAULT_SERVER_COMMON_NAME = "velmora server";

// Runs a GnuTLS call; a negative code ends the enclosing function with the library's message.
#define VELMORA_TRY_GNUTLS(what, call)                                   \
  do {                                                                   \
    if (int velmora_rc_ = (call); velmora_rc_ < 0) return fail(gnutls_error(velmora_rc_, what)); \
  } while (0)

// The raw handle goes into an X509Key straight after init, because the next failing call returns
// from inside the macro and the handle must have an owner by then. GnuTLS takes the curve through
// the bits argument, which is what GNUTLS_CURVE_TO_BITS encodes.
Result<X509Key> generate_key() {
  gnutls_x509_privkey_t raw = nullptr;
  VELMORA_TRY_GNUTLS("failed to create a private key", gnutls_x509_privkey_init(&raw));
  X509Key key(raw);
  VELMORA_TRY_GNUTLS("failed to generate an ECDSA P-256 key",
                     gnutls_x509_privkey_generate2(key.get(), GNUTLS_PK_ECDSA,
                                                   GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0, nullptr, 0));
  return key;
}

// A version 3 certificate for `key` with a random positive serial, valid from now for `lifetime`,
// or for the window given.
Result<X509Certificate> new_certificate(gnutls_x509_privkey_t key, std::string_view common_name, std::time_t lifetime,
                            const std::optional<CertificateValidity>& window = std::nullopt) {
  gnutls_x509_crt_t raw = nullptr;
  VELMORA_TRY_GNUTLS("failed to create a certificate", gnutls_x509_crt_init(&raw));
  X509Certificate crt(raw);
  // Sixteen random bytes, of which the first is then adjusted: the mask clears the sign bit and
  // the OR keeps the byte from being zero. So 0x80 and 0x00 both become 0x01, and 0xff becomes
  // 0x7f.
  std::array<unsigned char, 16> serial{};
  VELMORA_TRY_GNUTLS("failed to draw a serial number", gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()));
  // Positive and without a leading zero byte, as DER integers must be.
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x01);
  // Read once, so that both ends of the default window count from the same instant: a default leaf
  // runs from now - 3,600 to now + 31,536,000 seconds.
  const std::time_t now = std::time(nullptr);
  VELMORA_TRY_GNUTLS("failed to set the certificate version", gnutls_x509_crt_set_version(crt.get(), 3));
  VELMORA_TRY_GNUTLS("failed to set the serial number", gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size()));
  // A given window replaces both ends, and then neither BACKDATE nor `lifetime` has an effect.
  const std::time_t not_before = window ? std::chrono::system_clock::to_time_t(window->not_before) : now - BACKDATE;
  const std::time_t not_after = window ? std::chrono::system_clock::to_time_t(window->not_after) : now + lifetime;
  VELMORA_TRY_GNUTLS("failed to set the validity", gnutls_x509_crt_set_activation_time(crt.get(), not_before));
  VELMORA_TRY_GNUTLS("failed to set the validity", gnutls_x509_crt_set_expiration_time(crt.get(), not_after));
  // The 0 says that the name is plain text and not already DER. Its length is passed along, so the
  // view needs no terminating zero.
  VELMORA_TRY_GNUTLS("failed to set the common name",
                     gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                                   static_cast<unsigned>(common_name.size())));
  // Must come before the key identifier is computed, since that is a hash of the public key stored
  // in the certificate.
  VELMORA_TRY_GNUTLS("failed to set the public key", gnutls_x509_crt_set_key(crt.get(), key));
  // The size goes in as the room available and comes back as the bytes used: 64 in, 20 out for
  // SHA-1. Only those 20 bytes may be stored as the identifier, which issue_server_certificate
  // later copies from the CA into its leaves.
  std::array<unsigned char, 64> key_id{};
  std::size_t key_id_size = key_id.size();
  VELMORA_TRY_GNUTLS("failed to compute the key identifier",
                     gnutls_x509_crt_get_key_id(crt.get(), GNUTLS_KEYID_USE_SHA1, key_id.data(), &key_id_size));
  VELMORA_TRY_GNUTLS("failed to set the key identifier",
                     gnutls_x509_crt_set_subject_key_id(crt.get(), key_id.data(), key_id_size));
  // Still unsigned: the caller adds its own extensions first and signs last, because the signature
  // covers everything set before it.
  return crt;
}

// Subject alternative names and the server-authentication uses of a leaf certificate.
Result<void> make_server_leaf(gnutls_x509_crt_t crt, const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses) {
  // GNUTLS_FSAN_APPEND adds to the names already there; setting instead would leave only the last
  // one.
  for (const auto& name : dns_names) {
    VELMORA_TRY_GNUTLS("failed to add a DNS name",
                       gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                            static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND));
  }
  for (const auto& text : ip_addresses) {
    std::error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (ec) return fail(fmt::format("invalid IP address for a certificate: {}", text));
    if (address.is_v4()) {
      const auto bytes = address.to_v4().to_bytes();
      VELMORA_TRY_GNUTLS("failed to add an IP address",
                         gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, bytes.data(), bytes.size(),
                                                              GNUTLS_FSAN_APPEND));
    } else {
      const auto bytes = address.to_v6().to_bytes();
      VELMORA_TRY_GNUTLS("failed to add an IP address",
                         gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, bytes.data(), bytes.size(),
                                                              GNUTLS_FSAN_APPEND));
    }
  }
  // 0 marks the certificate as not a CA, and -1 means no path length is stated.
  VELMORA_TRY_GNUTLS("failed to set the basic constraints", gnutls_x509_crt_set_basic_constraints(crt, 0, -1));
  // Signing is all an ECDSA key does in a TLS handshake, so no encryption use is listed.
  VELMORA_TRY_GNUTLS("failed to set the key usage", gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE));
  VELMORA_TRY_GNUTLS("failed to set the key purpose", gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0));
  return {};
}

// Picks the subject's common name: the first DNS name, else the first address text. For {"a.test",
// "b.test"} it is "a.test"; make_server_leaf still lists both as alternative names.
std::string leaf_common_name(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
  if (!dns_names.empty()) return dns_names.front();
  if (!ip_addresses.empty()) return ip_addresses.front();
  return std::string(DEFAULT_SERVER_COMMON_NAME);
}

// GnuTLS allocates the PEM text itself, so it is copied into a string and released with
// gnutls_free, the library's own deallocator.
Result<std::string> export_certificate(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  VELMORA_TRY_GNUTLS("failed to export a certificate", gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out));
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

Result<std::string> export_key(gnutls_x509_privkey_t key) {
  gnutls_datum_t out{};
  // Unencrypted PKCS #8 ("PRIVATE KEY"), which every TLS stack reads.
  VELMORA_TRY_GNUTLS("failed to export a private key",
                     gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &out));
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

// Gives both texts or an error, never half a pair. The handles are only borrowed; the caller's
// wrappers keep them.
Result<PemPair> export_pair(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key) {
  auto cert_pem = export_certificate(crt);
  if (!cert_pem) return fail(std::move(cert_pem.error()));
  auto key_pem = export_key(key);
  if (!key_pem) return fail(std::move(key_pem.error()));
  return PemPair{std::move(*cert_pem), std::move(*key_pem)};
}

}  // namespace

Result<PemPair> generate_certificate_authority(std::string_view common_name) {
  auto key = generate_key();
  if (!key) return fail(std::move(key.error()));
  auto crt = new_certificate(key->get(), common_name, CA_LIFETIME);
  if (!crt) return fail(std::move(crt.error()));
  // 1 marks a CA, and -1 puts no limit on the length of the chains below it.
  VELMORA_TRY_GNUTLS("failed to set the basic constraints", gnutls_x509_crt_set_basic_constraints(crt->get(), 1, -1));
  VELMORA_TRY_GNUTLS("failed to set the key usage",
                     gnutls_x509_crt_set_key_usage(crt->get(), GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN));
  // The certificate is passed as its own issuer, so issuer and subject are the same name and its
  // own key signs it. This comes after the extensions, which the signature has to cover.
  VELMORA_TRY_GNUTLS("failed to sign the CA certificate",
                     gnutls_x509_crt_sign2(crt->get(), crt->get(), key->get(), GNUTLS_DIG_SHA256, 0));
  return export_pair(crt->get(), key->get());
}

// Rebuilds the CA from its two PEM texts on each call, so no authority state is kept between
// calls. A fresh key is made for each leaf.
Result<PemPair> issue_server_certificate(const PemPair& ca, const std::vector<std::string>& dns_names,
                                         const std::vector<std::string>& ip_addresses,
                                         std::optional<CertificateValidity> validity) {
  gnutls_x509_crt_t raw_ca = nullptr;
  VELMORA_TRY_GNUTLS("failed to create a certificate", gnutls_x509_crt_init(&raw_ca));
  X509Certificate ca_crt(raw_ca);
  const gnutls_datum_t ca_cert_datum = datum_of(ca.cert_pem);
  VELMORA_TRY_GNUTLS("failed to read the CA certificate", gnutls_x509_crt_import(ca_crt.get(), &ca_cert_datum, GNUTLS_X509_FMT_PEM));
  gnutls_x509_privkey_t raw_ca_key = nullptr;
  VELMORA_TRY_GNUTLS("failed to create a private key", gnutls_x509_privkey_init(&raw_ca_key));
  X509Key ca_key(raw_ca_key);
  const gnutls_datum_t ca_key_datum = datum_of(ca.key_pem);
  // No password is given, which matches the unencrypted form export_key writes.
  VELMORA_TRY_GNUTLS("failed to read the CA key",
                     gnutls_x509_privkey_import2(ca_key.get(), &ca_key_datum, GNUTLS_X509_FMT_PEM, nullptr, 0));

  auto key = generate_key();
  if (!key) return fail(std::move(key.error()));
  // The name is a temporary string that lives until the call returns, long enough because
  // new_certificate hands it to GnuTLS before then.
  auto crt = new_certificate(key->get(), leaf_common_name(dns_names, ip_addresses), SERVER_LIFETIME, validity);
  if (!crt) return fail(std::move(crt.error()));
  if (auto leaf = make_server_leaf(crt->get(), dns_names, ip_addresses); !leaf) return fail(std::move(leaf.error()));
  std::array<unsigned char, 64> ca_key_id{};
  std::size_t ca_key_id_size = ca_key_id.size();
  // A CA without a subject key identifier is still usable, so a failed read only leaves out this
  // extension. CAs made by generate_certificate_authority carry one, and the leaf's copy helps a
  // verifier find the right issuer.
  if (gnutls_x509_crt_get_subject_key_id(ca_crt.get(), ca_key_id.data(), &ca_key_id_size, nullptr) >= 0) {
    VELMORA_TRY_GNUTLS("failed to set the authority key identifier",
                       gnutls_x509_crt_set_authority_key_id(crt->get(), ca_key_id.data(), ca_key_id_size));
  }
  // Takes the leaf's issuer name from the CA certificate, while the signature is made with the
  // CA's key.
  VELMORA_TRY_GNUTLS("failed to sign the server certificate",
                     gnutls_x509_crt_sign2(crt->get(), ca_crt.get(), ca_key.get(), GNUTLS_DIG_SHA256, 0));

  auto pair = export_pair(crt->get(), key->get());
  if (!pair) return fail(std::move(pair.error()));
  // The chain a server presents: the leaf, then the CA that signed it.
  auto ca_pem = export_certificate(ca_crt.get());
  if (!ca_pem) return fail(std::move(ca_pem.error()));
  // Appended after the leaf's section, as the leaf has to come first. `key_pem` stays the leaf's
  // key alone; the CA's key is not part of the result.
  pair->cert_pem += *ca_pem;
  return pair;
}

// Builds the same leaf as issue_server_certificate, with the default validity, but signs it with
// its own key. It is marked as not a CA and has no issuer above it, so `cert_pem` holds a single
// section.
Result<PemPair> generate_self_signed_server(const std::vector<std::string>& dns_names,
                                            const std::vector<std::string>& ip_addresses) {
  auto key = generate_key();
  if (!key) return fail(std::move(key.error()));
  auto crt = new_certificate(key->get(), leaf_common_name(dns_names, ip_addresses), SERVER_LIFETIME);
  if (!crt) return fail(std::move(crt.error()));
  if (auto leaf = make_server_leaf(crt->get(), dns_names, ip_addresses); !leaf) return fail(std::move(leaf.error()));
  VELMORA_TRY_GNUTLS("failed to sign the server certificate",
                     gnutls_x509_crt_sign2(crt->get(), crt->get(), key->get(), GNUTLS_DIG_SHA256, 0));
  return export_pair(crt->get(), key->get());
}

}  // namespace velmora::tls
