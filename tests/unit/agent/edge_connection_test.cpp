// The trust of the Edge connection, chosen from the run settings, and the hints for a refused
// certificate.
#include <gtest/gtest.h>

#include "session/edge_connection.hpp"
#include "velmora/quic/certificate_rejected.hpp"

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

// What was wrong with the certificate decides the hint; several faults at once name the server
// name first, the usual mistake. Other errors get none.
TEST(CertificateHint, FollowsWhatWasWrong) {
  EdgeSettings settings;
  settings.server_name = "edge.example.net";
  struct Case {
    const char* name;
    quic::CertificateRejected rejected;
    std::string hint_start;
  };
  const Case cases[] = {
      {"wrong name", {"x", true, false, false}, "the Edge's certificate is not for the name \"edge.example.net\": set --server-name"},
      {"wrong name and issuer", {"x", true, true, false}, "the Edge's certificate is not for the name"},
      {"unknown issuer", {"x", false, true, false}, "no trusted CA signed the Edge's certificate: pass the PEM file"},
      {"expired", {"x", false, false, true}, "the Edge's certificate is expired or not valid yet: check this computer's clock"},
      {"something else", {"x", false, false, false}, "check --server-name (or VELMORA_EDGE_SERVER_NAME) and --ca-cert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Under context, as the session sees it, the payload still tells.
    const auto hint = certificate_hint(Error::of(c.rejected).context("outer"), settings);
    ASSERT_TRUE(hint);
    EXPECT_TRUE(hint->starts_with(c.hint_start)) << *hint;
  }
  EXPECT_FALSE(certificate_hint(Error("TLS handshake failed: handshake failure"), settings));
}

}  // namespace
}  // namespace velmora::agent
