// What a person wants to know of a server's certificate: whom it names, who issued it and when it
// is valid. Read from the DER bytes the handshake received; nothing here decides trust.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "velmora/base/error.hpp"

namespace velmora::tls {

struct CertificateSummary {
  std::string subject;                 // the subject's distinguished name, "CN=edge.example.net"
  std::string issuer;                  // the issuer's, "CN=Example CA,O=Example"
  std::vector<std::string> names;      // its DNS names and IP addresses (subject alternative names)
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};

// The summary of one DER certificate, or the library's error when it is not one.
Result<CertificateSummary> summarise_certificate(std::span<const std::uint8_t> der);

}  // namespace velmora::tls
