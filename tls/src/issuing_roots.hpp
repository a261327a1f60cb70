// The compiled-in public roots that can anchor a server's chain.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "certificate_names.hpp"

namespace velmora::tls {

// GnuTLS refuses longer chains (its default verification depth), so no more are looked at.
inline constexpr std::size_t MAX_CHAIN_LOOKED_AT = 16;

// The DER encodings of the public roots whose subject is the issuer or the subject of a certificate
// of `chain` (DER certificates, the server's first): GnuTLS finds anchors by exactly those names, so
// a trust list holding these answers as one holding every root would. Each root at most once;
// certificates that do not parse name nothing.
std::vector<std::vector<std::uint8_t>> issuing_public_roots(std::span<const Bytes> chain);

}  // namespace velmora::tls
