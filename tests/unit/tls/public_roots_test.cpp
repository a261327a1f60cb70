#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "certificate_names.hpp"
#include "velmora/tls/public_roots.hpp"

namespace velmora::tls {
namespace {

bool same(Bytes a, const gnutls_datum_t& b) { return std::equal(a.begin(), a.end(), b.data, b.data + b.size); }

// Every root decodes and parses, is its own issuer, and our name reader finds in it the very
// issuer and subject encodings GnuTLS compares when it looks for an anchor.
TEST(PublicRootsTest, EveryCompiledInRootIsASelfIssuedCaWhoseNamesWeRead) {
  // Mozilla's set holds well over a hundred roots; far fewer means the embedding lost some.
  EXPECT_GT(public_root_count(), 100u);
  EXPECT_FALSE(public_root_certificate(public_root_count()).has_value());
  for (std::size_t i = 0; i < public_root_count(); ++i) {
    SCOPED_TRACE(i);
    const auto der = public_root_certificate(i);
    ASSERT_TRUE(der.has_value());
    gnutls_x509_crt_t crt = nullptr;
    ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
    const gnutls_datum_t datum{const_cast<unsigned char*>(der->data()), static_cast<unsigned>(der->size())};
    EXPECT_EQ(gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER), 0);
    EXPECT_NE(gnutls_x509_crt_check_issuer(crt, crt), 0);
    gnutls_datum_t subject{}, issuer{};
    ASSERT_EQ(gnutls_x509_crt_get_raw_dn(crt, &subject), 0);
    ASSERT_EQ(gnutls_x509_crt_get_raw_issuer_dn(crt, &issuer), 0);
    const auto names = certificate_names(*der);
    ASSERT_TRUE(names.has_value());
    EXPECT_TRUE(same(names->subject, subject));
    EXPECT_TRUE(same(names->issuer, issuer));
    gnutls_free(subject.data);
    gnutls_free(issuer.data);
    gnutls_x509_crt_deinit(crt);
  }
}

}  // namespace
}  // namespace velmora::tls
