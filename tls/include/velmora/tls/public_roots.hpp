// The public web PKI root certificates compiled into the program (Mozilla's set, taken from Debian's
// ca-certificates at build time). The operating system's store is never read at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::tls {

// How many root certificates were compiled in.
std::size_t public_root_count();

// The DER encoding of root `index` (below public_root_count()), decoded on each call and kept by
// nobody: a connection parses only the roots that can have issued its server's chain.
std::optional<std::vector<std::uint8_t>> public_root_certificate(std::size_t index);

}  // namespace velmora::tls
