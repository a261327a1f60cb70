// The public web PKI root certificates compiled into the program (Mozilla's set, taken from Debian's
// ca-certificates at build time). The operating system's store is never read at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::tls {

// How many root certificates were compiled in.
std::size_t public_root_count();

// Their DER encodings, decoded once on first use; safe to call from any thread.
const std::vector<std::vector<std::uint8_t>>& public_root_certificates();

}  // namespace velmora::tls
