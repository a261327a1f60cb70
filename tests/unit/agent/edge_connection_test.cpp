// The trust of the Edge connection, chosen from the run settings.
#include <gtest/gtest.h>

#include "lib/edge_connection.hpp"

namespace velmora::agent {
namespace {

TEST(EdgeTrust, FollowsTheSettings) {
  EdgeSettings s;
  EXPECT_TRUE(std::holds_alternative<tls::PublicRoots>(edge_tls_trust(s)));
  s.ca_cert_pem = "-----BEGIN CERTIFICATE-----";
  auto with_pem = edge_tls_trust(s);
  ASSERT_TRUE(std::holds_alternative<tls::PublicRootsAndPem>(with_pem));
  EXPECT_EQ(std::get<tls::PublicRootsAndPem>(with_pem).pem, *s.ca_cert_pem);
  s.insecure_skip_verify = true;  // the PEM is then ignored
  EXPECT_TRUE(std::holds_alternative<tls::AcceptAnyCertificate>(edge_tls_trust(s)));
}

}  // namespace
}  // namespace velmora::agent
