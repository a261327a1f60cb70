/*
 * Picks from the compiled-in roots those whose subject equals an issuer or subject name found in a
 * server's chain. The chain's names are collected first, then compared with a list of root
 * subjects built on first use, and a matching root is decoded again through its stored index.
 */
#include "issuing_roots.hpp"

#include <algorithm>

#include "velmora/tls/public_roots.hpp"

namespace velmora::tls {
namespace {

bool same(Bytes a, Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

struct RootSubject {
  std::vector<std::uint8_t> subject;
  std::size_t index;
};

// The subject of every compiled-in root, read once and kept (the names alone): later handshakes
// decode only the roots their chain names instead of every root again.
const std::vector<RootSubject>& root_subjects() {
  static const std::vector<RootSubject> subjects = [] {
    std::vector<RootSubject> out;
    for (std::size_t i = 0; i < public_root_count(); ++i) {
      const auto root = public_root_certificate(i);
      if (!root) continue;
      if (const auto names = certificate_names(*root)) {
        // The index is the root's place in the compiled-in table, not in this list, so it stays
        // right when an earlier root was skipped.
        out.push_back({std::vector<std::uint8_t>(names->subject.begin(), names->subject.end()), i});
      }
    }
    return out;
  }();
  return subjects;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> issuing_public_roots(std::span<const Bytes> chain) {
  std::vector<CertificateNames> names;
  for (Bytes certificate : chain.first(std::min(chain.size(), MAX_CHAIN_LOOKED_AT))) {
    if (auto named = certificate_names(certificate)) names.push_back(*named);
  }
  std::vector<std::vector<std::uint8_t>> roots;
  // Without a readable name nothing can match, so this returns before the subject list has to be
  // built.
  if (names.empty()) return roots;
  for (const RootSubject& root : root_subjects()) {
    const bool names_one = std::any_of(names.begin(), names.end(), [&](const CertificateNames& n) {
      return same(root.subject, n.issuer) || same(root.subject, n.subject);
    });
    if (!names_one) continue;
    if (auto certificate = public_root_certificate(root.index)) roots.push_back(std::move(*certificate));
  }
  return roots;
}

}  // namespace velmora::tls
