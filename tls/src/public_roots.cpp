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

std::optional<std::vector<std::uint8_t>> public_root_certificate(std::size_t index) {
  if (index >= detail::public_root_body_count) return std::nullopt;
  // The generator only copies base64 text; a body that does not decode is caught by the unit test
  // that decodes every root.
  return decode_base64(detail::public_root_bodies[index]);
}

}  // namespace velmora::tls
