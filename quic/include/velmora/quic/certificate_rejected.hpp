// The error of a handshake that failed because we refused the peer's certificate. It travels as
// the typed payload of the connection's Error, so callers can say what to change without reading
// the text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::quic {

struct CertificateRejected {
  std::string text;             // "TLS handshake failed: certificate rejected: ..." (the verdict)
  bool wrong_name = false;      // the certificate is not for the server name we asked for
  bool unknown_issuer = false;  // no trusted certificate authority signed it
  bool out_of_date = false;     // expired, or not valid yet
  std::vector<std::uint8_t> peer_certificate;  // the refused leaf certificate (DER); empty if none came

  std::string message() const { return text; }
};

}  // namespace velmora::quic
