// Just enough reading of X.509 and of the TLS Certificate message to pick trust anchors by name:
// where each certificate of a server's chain is, and the issuer and subject names it carries.
// Nothing here decides trust; GnuTLS verifies the chain against whatever anchors are picked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::tls {

using Bytes = std::span<const std::uint8_t>;

// The issuer and subject of a certificate as their whole DER encodings (tag, length and value),
// the form GnuTLS compares byte for byte when it looks for an issuer.
struct CertificateNames {
  Bytes issuer;
  Bytes subject;
};

// The names of the DER certificate `der`; nothing when it is not a well-formed DER SEQUENCE whose
// first element starts like a TBSCertificate.
std::optional<CertificateNames> certificate_names(Bytes der);

// The certificates of the body of a TLS Certificate handshake message (without its four-byte
// handshake header), in order: TLS 1.3 entries carry a request context and extensions, TLS 1.2
// entries do not. Nothing when the body is malformed; GnuTLS then refuses the message itself.
std::optional<std::vector<Bytes>> certificates_in_message(Bytes body, bool tls13);

}  // namespace velmora::tls
