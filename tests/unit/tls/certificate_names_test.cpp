// The readers that find a server chain's certificates and their names, and the choice of public
// roots made from them. That the names equal GnuTLS's own reading is checked on every compiled-in
// root (public_roots_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "certificate_names.hpp"
#include "issuing_roots.hpp"
#include "velmora/tls/public_roots.hpp"

namespace velmora::tls {
namespace {

using ByteVector = std::vector<std::uint8_t>;

// Joins the parts in order; an empty part adds nothing, which is how certificate() leaves out the
// version.
ByteVector cat(std::initializer_list<ByteVector> parts) {
  ByteVector out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A DER element with a short or long length, as needed.
ByteVector der(std::uint8_t tag, const ByteVector& body) {
  ByteVector out{tag};
  // A body below 128 bytes has its size in one byte. Longer ones get 0x82 and two big-endian
  // bytes, so 300 becomes 82 01 2c; a body must stay below 65536 bytes to fit.
  if (body.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(body.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size()));
  }
  return cat({out, body});
}

// The shape of a certificate, enough for the name reader (nothing here would verify).
ByteVector certificate(const ByteVector& issuer, const ByteVector& subject, bool with_version = true) {
  // The version is optional in X.509. Without it the serial number is the first element, so the
  // reader can't find the names by a fixed position.
  const ByteVector version = with_version ? der(0xa0, der(0x02, {0x02})) : ByteVector{};
  // Order matters: version, serial number, signature algorithm, issuer, validity, subject. The
  // algorithm and validity are empty SEQUENCEs because the reader only has to step over them.
  const ByteVector tbs = der(0x30, cat({version, der(0x02, {0x01}), der(0x30, {}), issuer, der(0x30, {}), subject}));
  return der(0x30, cat({tbs, der(0x30, {}), der(0x03, {0x00})}));
}

// The two names differ only in their last letter, so a reader that swapped issuer and subject
// would fail the comparisons.
const ByteVector ISSUER = der(0x30, der(0x31, der(0x30, {0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x01, 'I'})));
const ByteVector SUBJECT = der(0x30, der(0x31, der(0x30, {0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x01, 'S'})));

TEST(CertificateNamesTest, FindsIssuerAndSubjectOrNothing) {
  for (bool with_version : {true, false}) {
    const auto cert = certificate(ISSUER, SUBJECT, with_version);
    const auto names = certificate_names(cert);
    ASSERT_TRUE(names.has_value());
    // The name must come back as the whole element, tag and length included, because ISSUER is
    // built that way.
    EXPECT_TRUE(std::ranges::equal(names->issuer, ISSUER));
    EXPECT_TRUE(std::ranges::equal(names->subject, SUBJECT));
  }
  const auto good = certificate(ISSUER, SUBJECT);
  struct Case {
    const char* name;
    ByteVector bytes;
  };
  // The five-byte length encodes 1 and one byte does follow, so only the width of the length is
  // wrong there. "Not a SEQUENCE" likewise changes just the first tag of a good certificate.
  const Case cases[] = {
      {"nothing", {}},
      {"trailing byte", cat({good, {0x00}})},
      {"not a SEQUENCE", cat({{0x31}, ByteVector(good.begin() + 1, good.end())})},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}},
      {"five length bytes", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
      {"length past the end", {0x30, 0x82, 0xff, 0xff, 0x30}},
      {"no serial number", der(0x30, der(0x30, cat({der(0x30, {}), ISSUER, der(0x30, {}), SUBJECT})))},
      {"no subject", der(0x30, der(0x30, cat({der(0x02, {0x01}), der(0x30, {}), ISSUER, der(0x30, {})})))},
      {"subject that is no SEQUENCE", certificate(ISSUER, der(0x04, {0x01}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(certificate_names(c.bytes).has_value());
  }
  // Cut anywhere, a certificate no longer reads.
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(certificate_names(Bytes(good).first(n)).has_value()) << n;
}

TEST(CertificateNamesTest, ReadsBothLayoutsOfTheCertificateMessage) {
  const ByteVector a{0x30, 0x00}, b{0x30, 0x01, 0x05};
  // The top byte is fixed at zero, so this holds sizes up to 65535.
  auto u24 = [](std::size_t n) { return ByteVector{0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}; };
  // TLS 1.3: request context, then entries of certificate and extensions.
  const ByteVector entries13 = cat({u24(a.size()), a, {0x00, 0x00}, u24(b.size()), b, {0x00, 0x02, 0xaa, 0xbb}});
  // The leading zero is the length of an empty request context, a field TLS 1.2 doesn't have.
  const ByteVector tls13 = cat({{0x00}, u24(entries13.size()), entries13});
  // TLS 1.2: entries of certificates only.
  const ByteVector entries12 = cat({u24(a.size()), a, u24(b.size()), b});
  const ByteVector tls12 = cat({u24(entries12.size()), entries12});

  struct Case {
    const char* name;
    ByteVector body;
    bool tls13;
    std::size_t certificates;  // 0: refused
  };
  // Reading one layout as the other must fail on the lengths. The TLS 1.3 body starts 00 00 00, an
  // empty TLS 1.2 list with bytes left over. The TLS 1.2 body starts 00 00 0b 00: an empty
  // context, then a list of 0x000b00 = 2816 bytes that isn't there.
  const Case cases[] = {
      {"TLS 1.3", tls13, true, 2},
      {"TLS 1.2", tls12, false, 2},
      {"TLS 1.3 with a request context", cat({{0x01, 0x07}, u24(entries13.size()), entries13}), true, 2},
      {"TLS 1.3 read as TLS 1.2", tls13, false, 0},
      {"TLS 1.2 read as TLS 1.3", tls12, true, 0},
      {"trailing byte", cat({tls12, {0x00}}), false, 0},
      {"list longer than the message", cat({u24(entries12.size() + 1), entries12}), false, 0},
      {"entry longer than the list", cat({u24(4), {0x00, 0x00, 0x09, 0x30}}), false, 0},
      {"TLS 1.3 entry without extensions", cat({{0x00}, u24(a.size() + 3), u24(a.size()), a}), true, 0},
      {"empty", {}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = certificates_in_message(c.body, c.tls13);
    if (c.certificates == 0) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), c.certificates);
    EXPECT_TRUE(std::ranges::equal((*got)[0], a));
    EXPECT_TRUE(std::ranges::equal((*got)[1], b));
  }
  // A list of length zero is well formed and gives an empty vector, unlike the empty body above,
  // which lacks even the length and is refused.
  const auto none = certificates_in_message(cat({u24(0)}), false);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(IssuingRootsTest, PicksTheRootsThatNameTheChain) {
  const auto root = public_root_certificate(7).value();
  const auto names = certificate_names(root).value();
  const ByteVector root_subject(names.subject.begin(), names.subject.end());
  auto picked = [](std::vector<ByteVector> chain) {
    // The spans point into `chain`, which is taken by value and so outlives the call that reads
    // them.
    std::vector<Bytes> spans(chain.begin(), chain.end());
    return issuing_public_roots(spans);
  };
  auto holds_root = [&](const std::vector<ByteVector>& roots) { return std::ranges::find(roots, root) != roots.end(); };

  // A root is picked when its subject equals either name of a chain certificate. Here the issuer
  // matches; in the cross-signed case only the subject does, as ISSUER names no root.
  EXPECT_TRUE(holds_root(picked({certificate(root_subject, SUBJECT)}))) << "issued by the root";
  EXPECT_TRUE(holds_root(picked({certificate(ISSUER, SUBJECT), root}))) << "the root itself in the chain";
  EXPECT_TRUE(holds_root(picked({certificate(ISSUER, root_subject)}))) << "a cross-signed copy of the root";
  EXPECT_TRUE(picked({certificate(ISSUER, SUBJECT)}).empty()) << "names no root";
  EXPECT_TRUE(picked({{0x30, 0x00}, {}}).empty()) << "nothing that parses";
  // The same root named twice is picked once.
  EXPECT_EQ(std::ranges::count(picked({root, certificate(root_subject, SUBJECT)}), root), 1);
  // Beyond the longest chain GnuTLS verifies, nothing is looked at.
  std::vector<ByteVector> long_chain(MAX_CHAIN_LOOKED_AT, certificate(ISSUER, SUBJECT));
  // The root sits at index MAX_CHAIN_LOOKED_AT, the first one past the limit. The filler
  // certificates name no root, as checked above, so an empty result means this one was ignored.
  long_chain.push_back(root);
  EXPECT_TRUE(picked(long_chain).empty());
}

}  // namespace
}  // namespace velmora::tls
