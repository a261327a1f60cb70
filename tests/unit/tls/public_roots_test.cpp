#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "velmora/tls/client_config.hpp"
#include "velmora/tls/public_roots.hpp"

namespace velmora::tls {
namespace {

TEST(PublicRootsTest, EveryCompiledInRootIsASelfIssuedCa) {
  // Mozilla's set holds well over a hundred roots; far fewer means the embedding lost some.
  EXPECT_GT(public_root_count(), 100u);
  const auto& roots = public_root_certificates();
  ASSERT_EQ(roots.size(), public_root_count());
  for (std::size_t i = 0; i < roots.size(); ++i) {
    SCOPED_TRACE(i);
    gnutls_x509_crt_t crt = nullptr;
    ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
    const gnutls_datum_t der{const_cast<unsigned char*>(roots[i].data()), static_cast<unsigned>(roots[i].size())};
    EXPECT_EQ(gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER), 0);
    EXPECT_NE(gnutls_x509_crt_check_issuer(crt, crt), 0);
    gnutls_x509_crt_deinit(crt);
  }
}

TEST(PublicRootsTest, LoadIntoTheClientCredentials) {
  auto config = build_tls_client_config(PublicRoots{});
  ASSERT_TRUE(config.has_value()) << format_error_chain(config.error());
  gnutls_x509_trust_list_t list = nullptr;
  gnutls_certificate_get_trust_list((*config)->credentials(), &list);
  gnutls_x509_trust_list_iter_t iter = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  std::size_t count = 0;
  while (gnutls_x509_trust_list_iter_get_ca(list, &iter, &crt) == 0) {
    ++count;
    gnutls_x509_crt_deinit(crt);
  }
  gnutls_x509_trust_list_iter_deinit(iter);
  EXPECT_EQ(count, public_root_count());
}

}  // namespace
}  // namespace velmora::tls
