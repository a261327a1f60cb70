#include "velmora/tls/public_roots.hpp"

#include <string_view>

#include "velmora/tls/pem.hpp"

namespace velmora::tls {
namespace detail {
// Defined in the source generated at build time (tls/cmake/embed_public_roots.cmake).
extern const std::string_view public_root_bodies[];
extern const std::size_t public_root_body_count;
}  // namespace detail

std::size_t public_root_count() { return detail::public_root_body_count; }

const std::vector<std::vector<std::uint8_t>>& public_root_certificates() {
  static const std::vector<std::vector<std::uint8_t>> roots = [] {
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(detail::public_root_body_count);
    for (std::size_t i = 0; i < detail::public_root_body_count; ++i) {
      // The generator only copies base64 text; a body that does not decode is left out, and the
      // unit test comparing both counts catches it.
      if (auto der = decode_base64(detail::public_root_bodies[i])) out.push_back(std::move(*der));
    }
    return out;
  }();
  return roots;
}

}  // namespace velmora::tls
