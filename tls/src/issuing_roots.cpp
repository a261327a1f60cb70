#include "issuing_roots.hpp"

#include <algorithm>

#include "velmora/tls/public_roots.hpp"

namespace velmora::tls {
namespace {

bool same(Bytes a, Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

std::vector<std::vector<std::uint8_t>> issuing_public_roots(std::span<const Bytes> chain) {
  std::vector<CertificateNames> names;
  for (Bytes certificate : chain.first(std::min(chain.size(), MAX_CHAIN_LOOKED_AT))) {
    if (auto named = certificate_names(certificate)) names.push_back(*named);
  }
  std::vector<std::vector<std::uint8_t>> roots;
  if (names.empty()) return roots;
  for (std::size_t i = 0; i < public_root_count(); ++i) {
    auto root = public_root_certificate(i);
    if (!root) continue;
    const auto root_names = certificate_names(*root);
    if (!root_names) continue;
    const bool names_one = std::any_of(names.begin(), names.end(), [&](const CertificateNames& n) {
      return same(root_names->subject, n.issuer) || same(root_names->subject, n.subject);
    });
    if (names_one) roots.push_back(std::move(*root));
  }
  return roots;
}

}  // namespace velmora::tls
