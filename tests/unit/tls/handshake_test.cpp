// Handshakes over loopback TCP between a server session from build_tls_server_config and a client
// session from configure_client_session.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <string>

#include "tls_loopback.hpp"
#include "velmora/tls/client_config.hpp"
#include "velmora/tls/public_roots.hpp"
#include "velmora/tls/server_config.hpp"

namespace velmora::tls {
namespace {

using test::run_handshake;

// One CA and the server certificates the cases use, made once for the whole suite.
struct Pki {
  PemPair ca;
  PemPair edge;         // issued by `ca` for edge.test, 127.0.0.1 and ::1
  PemPair self_signed;  // for edge.test and 127.0.0.1, signed by itself
  PemPair dns_only;     // issued by `ca` for localhost only
};

const Pki& pki() {
  static const Pki p = [] {
    Pki p;
    p.ca = generate_certificate_authority("velmora test CA").value();
    p.edge = issue_server_certificate(p.ca, {"edge.test"}, {"127.0.0.1", "::1"}).value();
    p.self_signed = generate_self_signed_server({"edge.test"}, {"127.0.0.1"}).value();
    p.dns_only = issue_server_certificate(p.ca, {"localhost"}, {}).value();
    return p;
  }();
  return p;
}

std::shared_ptr<const ServerConfig> server(const PemPair& pair) {
  auto config = build_tls_server_config(pair.cert_pem, pair.key_pem);
  EXPECT_TRUE(config.has_value()) << config.error().message();
  return *config;
}

std::shared_ptr<const ClientConfig> client(const TlsTrust& trust) {
  auto config = build_tls_client_config(trust);
  EXPECT_TRUE(config.has_value()) << format_error_chain(config.error());
  return *config;
}

enum class ServedBy { edge, self_signed, dns_only };
enum class Trust { public_roots, ca_pem, self_signed_pem, any };

const PemPair& server_pair(ServedBy s) {
  switch (s) {
    case ServedBy::edge: return pki().edge;
    case ServedBy::self_signed: return pki().self_signed;
    case ServedBy::dns_only: return pki().dns_only;
  }
  return pki().edge;
}

TlsTrust trust_of(Trust t) {
  switch (t) {
    case Trust::public_roots: return PublicRoots{};
    case Trust::ca_pem: return PublicRootsAndPem{pki().ca.cert_pem};
    case Trust::self_signed_pem: return PublicRootsAndPem{pki().self_signed.cert_pem};
    case Trust::any: return AcceptAnyCertificate{};
  }
  return PublicRoots{};
}

TEST(HandshakeTest, TrustAndNameDecideTheOutcome) {
  struct Case {
    const char* name;
    ServedBy server;
    Trust trust;
    const char* server_name;
    bool accepted;
    std::optional<std::string> sni;  // checked when accepted
    const char* server_extra = "";
    const char* client_extra = "";
    const char* version = "TLS1.3";
  };
  const Case cases[] = {
      {"CA PEM trusted, DNS name", ServedBy::edge, Trust::ca_pem, "edge.test", true, "edge.test"},
      {"CA PEM trusted, name in capitals and absolute", ServedBy::edge, Trust::ca_pem, "EDGE.Test.", true, "edge.test"},
      {"CA PEM trusted over TLS 1.2", ServedBy::edge, Trust::ca_pem, "edge.test", true, "edge.test", ":-VERS-TLS1.3", "",
       "TLS1.2"},
      {"CA PEM trusted, QUIC priorities", ServedBy::edge, Trust::ca_pem, "edge.test", true, "edge.test",
       QUIC_EXTRA_PRIORITY.data(), QUIC_EXTRA_PRIORITY.data()},
      {"CA PEM trusted, wrong name", ServedBy::edge, Trust::ca_pem, "other.test", false},
      {"CA PEM trusted, IPv4 address in the IP SAN", ServedBy::edge, Trust::ca_pem, "127.0.0.1", true, std::nullopt},
      {"CA PEM trusted, IPv6 address in the IP SAN", ServedBy::edge, Trust::ca_pem, "::1", true, std::nullopt},
      {"CA PEM trusted, address not in the certificate", ServedBy::edge, Trust::ca_pem, "127.0.0.2", false},
      {"CA PEM trusted, address against DNS names only", ServedBy::dns_only, Trust::ca_pem, "127.0.0.1", false},
      {"CA-issued certificate under the public roots only", ServedBy::edge, Trust::public_roots, "edge.test", false},
      {"self-signed under the public roots", ServedBy::self_signed, Trust::public_roots, "edge.test", false},
      {"self-signed under a foreign CA", ServedBy::self_signed, Trust::ca_pem, "edge.test", false},
      {"self-signed certificate itself trusted", ServedBy::self_signed, Trust::self_signed_pem, "edge.test", true,
       "edge.test"},
      {"self-signed certificate itself trusted, wrong name", ServedBy::self_signed, Trust::self_signed_pem, "x.test",
       false},
      {"any certificate: CA-issued, wrong name", ServedBy::edge, Trust::any, "other.test", true, "other.test"},
      {"any certificate: self-signed", ServedBy::self_signed, Trust::any, "edge.test", true, "edge.test"},
      {"any certificate: self-signed, address name", ServedBy::self_signed, Trust::any, "192.0.2.1", true, std::nullopt},
      {"any certificate over TLS 1.2", ServedBy::self_signed, Trust::any, "edge.test", true, "edge.test", ":-VERS-TLS1.3",
       "", "TLS1.2"},
      {"any certificate, QUIC priorities", ServedBy::self_signed, Trust::any, "edge.test", true, "edge.test",
       QUIC_EXTRA_PRIORITY.data(), QUIC_EXTRA_PRIORITY.data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = server(server_pair(c.server));
    auto cl = client(trust_of(c.trust));
    ASSERT_TRUE(s && cl);
    auto result = run_handshake(*s, *cl, c.server_name, c.server_extra, c.client_extra);
    if (c.accepted) {
      EXPECT_TRUE(result.client.has_value()) << format_error_chain(result.client.error());
      EXPECT_TRUE(result.server.has_value()) << format_error_chain(result.server.error());
      EXPECT_EQ(result.sni, c.sni);
      EXPECT_EQ(result.client_version, c.version);
    } else {
      ASSERT_FALSE(result.client.has_value());
      EXPECT_NE(format_error_chain(result.client.error()).find("verif"), std::string::npos)
          << format_error_chain(result.client.error());
      EXPECT_FALSE(result.server.has_value());
    }
  }
}

TEST(HandshakeTest, PemWithKeyAndCertificateTrustsTheCertificate) {
  // A CA file as people often keep it: explanatory text, the key and the certificate together.
  const std::string pem = "CA for the test edge\n" + pki().ca.key_pem + pki().ca.cert_pem;
  auto s = server(pki().edge);
  auto cl = client(PublicRootsAndPem{pem});
  ASSERT_TRUE(s && cl);
  auto result = run_handshake(*s, *cl, "edge.test");
  EXPECT_TRUE(result.client.has_value()) << format_error_chain(result.client.error());
}

TEST(HandshakeTest, ServerPresentsLeafThenCa) {
  auto chain = pki().edge.cert_pem;
  EXPECT_EQ(chain.find("-----BEGIN CERTIFICATE-----"), 0u);
  EXPECT_NE(chain.find(pki().ca.cert_pem), std::string::npos);
}

// A server whose certificate is a public root it holds no key for (ECDSA P-256, like our key):
// its handshake fails at its signature, but only after the client has received the chain.
class ImpostorServer final : public ServerConfig {
 public:
  ImpostorServer() {
    gnutls_certificate_allocate_credentials(&credentials_);
    gnutls_certificate_set_flags(credentials_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
    for (std::size_t i = 0; i < public_root_count() && !loaded_; ++i) {
      auto der = public_root_certificate(i).value();
      const gnutls_datum_t cert{der.data(), static_cast<unsigned>(der.size())};
      gnutls_x509_crt_t crt = nullptr;
      gnutls_x509_crt_init(&crt);
      unsigned bits = 0;
      const bool p256 = gnutls_x509_crt_import(crt, &cert, GNUTLS_X509_FMT_DER) == 0 &&
                        gnutls_x509_crt_get_pk_algorithm(crt, &bits) == GNUTLS_PK_ECDSA && bits == 256;
      gnutls_x509_crt_deinit(crt);
      if (!p256) continue;
      gnutls_datum_t pem{};
      if (gnutls_pem_base64_encode2("CERTIFICATE", &cert, &pem) < 0) continue;
      const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(pki().edge.key_pem.data())),
                               static_cast<unsigned>(pki().edge.key_pem.size())};
      loaded_ = gnutls_certificate_set_x509_key_mem(credentials_, &pem, &key, GNUTLS_X509_FMT_PEM) >= 0;
      gnutls_free(pem.data);
    }
  }
  ~ImpostorServer() override { gnutls_certificate_free_credentials(credentials_); }
  gnutls_certificate_credentials_t credentials() const override { return credentials_; }
  const std::string& priority() const override { return priority_; }
  bool loaded() const { return loaded_; }

 private:
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::string priority_ = "NORMAL";
  bool loaded_ = false;
};

// A session is given only the anchors that can matter for the chain its server sends: the PEM
// anchors of its configuration, and a public root only when the chain names it.
TEST(HandshakeTest, SessionAnchorsFollowTheChainTheServerSends) {
  struct Case {
    const char* name;
    bool impostor;  // the server presents a public root instead of our chain
    Trust trust;
    const char* extra;
    std::size_t anchors;
  };
  const Case cases[] = {
      {"public roots, chain names none", false, Trust::public_roots, "", 0},
      {"public roots, chain names one", true, Trust::public_roots, "", 1},
      {"public roots, chain names one, TLS 1.2", true, Trust::public_roots, ":-VERS-TLS1.3", 1},
      {"CA PEM, chain names no public root", false, Trust::ca_pem, "", 1},
      {"CA PEM, chain names a public root too", true, Trust::ca_pem, "", 2},
      {"any certificate: no anchors at all", true, Trust::any, "", 0},
  };
  ImpostorServer impostor;
  ASSERT_TRUE(impostor.loaded());
  auto ours = server(pki().edge);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = client(trust_of(c.trust));
    ASSERT_TRUE(ours && cl);
    const ServerConfig& s = c.impostor ? static_cast<const ServerConfig&>(impostor) : *ours;
    auto result = run_handshake(s, *cl, "edge.test", c.extra, c.extra);
    EXPECT_EQ(result.client.has_value(), !c.impostor && c.trust == Trust::ca_pem);
    EXPECT_EQ(result.client_anchors, c.anchors);
  }
}

TEST(ClientConfigTest, BuildErrors) {
  struct Case {
    const char* name;
    std::string pem;
    const char* error;  // a part of the error chain
  };
  const Case cases[] = {
      {"malformed PEM", "-----BEGIN CERTIFICATE-----\nYQ==\n", "has no end line"},
      {"certificate section that is no certificate", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n",
       "certificate 1 of the CA PEM text cannot be used as a trust anchor"},
      {"second certificate broken", pki().ca.cert_pem + "-----BEGIN CERTIFICATE-----\nYQ==\n-----END CERTIFICATE-----\n",
       "certificate 2 of the CA PEM text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = build_tls_client_config(PublicRootsAndPem{c.pem});
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(format_error_chain(got.error()).find(c.error), std::string::npos) << format_error_chain(got.error());
  }
}

TEST(ClientConfigTest, PemWithoutCertificatesKeepsThePublicRoots) {
  for (const std::string& pem : std::vector<std::string>{"", "no sections at all\n", pki().ca.key_pem}) {
    auto got = build_tls_client_config(PublicRootsAndPem{pem});
    ASSERT_TRUE(got.has_value()) << format_error_chain(got.error());
    EXPECT_TRUE((*got)->verifies_server());
  }
}

TEST(ClientConfigTest, VerifiesServerUnlessAnyCertificateIsAccepted) {
  EXPECT_TRUE(client(PublicRoots{})->verifies_server());
  EXPECT_TRUE(client(PublicRootsAndPem{pki().ca.cert_pem})->verifies_server());
  EXPECT_FALSE(client(AcceptAnyCertificate{})->verifies_server());
}

TEST(ClientConfigTest, InvalidServerNamesFailBeforeTheHandshake) {
  auto cl = client(PublicRoots{});
  for (const char* name : {"", "bad name", "under_score-.test", "-lead.test", "a..b", "1.2.3", "fe80::1%eth0",
                           "host:443", "exa$mple.com"}) {
    SCOPED_TRACE(name);
    gnutls_session_t session = nullptr;
    ASSERT_EQ(gnutls_init(&session, GNUTLS_CLIENT), 0);
    auto got = configure_client_session(session, *cl, name);
    gnutls_deinit(session);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), std::string("invalid TLS server name: ") + name);
  }
}

TEST(ClientConfigTest, ExtraPriorityIsAppendedAndChecked) {
  auto cl = client(PublicRoots{});
  gnutls_session_t session = nullptr;
  ASSERT_EQ(gnutls_init(&session, GNUTLS_CLIENT), 0);
  EXPECT_TRUE(configure_client_session(session, *cl, "edge.test", ":%DISABLE_TLS13_COMPAT_MODE").has_value());
  auto bad = configure_client_session(session, *cl, "edge.test", ":+NO-SUCH-THING");
  gnutls_deinit(session);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("NO-SUCH-THING"), std::string::npos) << bad.error().message();
}

TEST(ServerConfigTest, KeyMustMatchTheCertificate) {
  EXPECT_FALSE(build_tls_server_config(pki().edge.cert_pem, pki().self_signed.key_pem).has_value());
  EXPECT_FALSE(build_tls_server_config("not a certificate", pki().edge.key_pem).has_value());
}

TEST(ServerConfigTest, IssuingRefusesAnInvalidAddress) {
  auto got = issue_server_certificate(pki().ca, {"edge.test"}, {"300.1.1.1"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "invalid IP address for a certificate: 300.1.1.1");
}

}  // namespace
}  // namespace velmora::tls
