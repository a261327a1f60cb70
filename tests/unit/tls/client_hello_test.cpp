// What the client offers on the wire, read from its first ClientHello record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "tls_loopback.hpp"
#include "velmora/tls/client_config.hpp"

namespace velmora::tls {
namespace {

// Suites keep their wire order, which the tests compare. Extensions are keyed by type, so their
// order is lost and a repeated type would keep its last body.
struct ClientHello {
  std::vector<std::uint16_t> cipher_suites;
  std::map<std::uint16_t, std::vector<std::uint8_t>> extensions;
};

// Big-endian. at() throws when the record is too short, so a truncated hello fails the test
// instead of reading past the end.
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) << 8 | b.at(at + 1));
}

// record header (5) | handshake type (1) length (3) | version (2) random (32) | session id |
// cipher suites | compression methods | extensions
std::optional<ClientHello> parse(const std::vector<std::uint8_t>& r) {
  // 22 is a handshake record and 1 a ClientHello; the size check comes first because it covers
  // both indexes.
  if (r.size() < 9 || r[0] != 22 || r[5] != 1) return std::nullopt;
  ClientHello hello;
  // This gives 43, the session id's length byte. The next step skips that byte and the id itself,
  // so a 32-byte id leads to 76.
  std::size_t at = 5 + 4 + 2 + 32;
  at += 1 + r.at(at);
  const std::size_t suites_len = u16(r, at);
  at += 2;
  for (std::size_t i = 0; i < suites_len; i += 2) hello.cipher_suites.push_back(u16(r, at + i));
  at += suites_len;
  at += 1 + r.at(at);
  // The end is worked out while `at` is still on the length field, hence the extra 2.
  const std::size_t end = at + 2 + u16(r, at);
  at += 2;
  // An extension needs four bytes for its type and length; the stored body starts after them.
  while (at + 4 <= end) {
    const std::uint16_t type = u16(r, at);
    const std::size_t len = u16(r, at + 2);
    hello.extensions[type] = std::vector<std::uint8_t>(r.begin() + at + 4, r.begin() + at + 4 + len);
    at += 4 + len;
  }
  return hello;
}

// A list of 16-bit values behind a 16-bit length, as in supported_groups and signature_algorithms.
std::vector<std::uint16_t> u16_list(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint16_t> out;
  // Starts at 2 to skip the list's own length: 00 04 00 1d 00 17 gives 0x001d and 0x0017. An empty
  // body, which operator[] yields for an absent extension, gives an empty list, so the comparison
  // fails plainly.
  for (std::size_t i = 2; i + 1 < body.size(); i += 2) out.push_back(u16(body, i));
  return out;
}

constexpr std::uint16_t SERVER_NAME = 0, SUPPORTED_GROUPS = 10, SIGNATURE_ALGORITHMS = 13, ALPN = 16,
                        SUPPORTED_VERSIONS = 43;

TEST(ClientHelloTest, OffersOurSuitesGroupsAndSchemesInOrder) {
  const std::vector<std::uint16_t> suites = {
      0x1302, 0x1301, 0x1303,  // TLS_AES_256_GCM_SHA384, TLS_AES_128_GCM_SHA256, TLS_CHACHA20_POLY1305_SHA256
      0xc02c, 0xc02b, 0xcca9,  // ECDHE_ECDSA with AES_256_GCM, AES_128_GCM, CHACHA20_POLY1305
      0xc030, 0xc02f, 0xcca8,  // ECDHE_RSA with the same
  };
  const std::vector<std::uint16_t> groups = {0x001d, 0x0017, 0x0018};  // x25519, secp256r1, secp384r1
  struct Case {
    const char* name;
    TlsTrust trust;
    std::vector<std::uint16_t> schemes;
  };
  const Case cases[] = {
      {"verifying", PublicRoots{}, {0x0503, 0x0403, 0x0807, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401}},
      {"accepting any certificate", AcceptAnyCertificate{}, {0x0401, 0x0403, 0x0807, 0x0804}},
  };
  // Suites, groups and versions must be the same for both kinds of trust; only the signature
  // schemes differ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = build_tls_client_config(c.trust);
    ASSERT_TRUE(config.has_value());
    auto hello = parse(test::capture_client_hello(**config, "edge.test"));
    ASSERT_TRUE(hello.has_value());
    // GnuTLS may add the renegotiation signalling value; it is no cipher suite.
    std::vector<std::uint16_t> offered;
    for (auto s : hello->cipher_suites) {
      if (s != 0x00ff) offered.push_back(s);
    }
    EXPECT_EQ(offered, suites);
    EXPECT_EQ(u16_list(hello->extensions[SUPPORTED_GROUPS]), groups);
    EXPECT_EQ(u16_list(hello->extensions[SIGNATURE_ALGORITHMS]), c.schemes);
    const auto& versions = hello->extensions[SUPPORTED_VERSIONS];  // one length byte, then 16-bit values
    // Four bytes of versions, TLS 1.3 (0x0304) ahead of TLS 1.2 (0x0303).
    EXPECT_EQ(versions, (std::vector<std::uint8_t>{4, 0x03, 0x04, 0x03, 0x03}));
    EXPECT_FALSE(hello->extensions.contains(ALPN));
  }
}

TEST(ClientHelloTest, QuicPrioritiesOfferTls13Only) {
  auto config = build_tls_client_config(PublicRoots{});
  ASSERT_TRUE(config.has_value());
  // The config is built as for the other tests; the extra priority string alone takes TLS 1.2 out,
  // leaving two bytes of versions.
  auto hello = parse(test::capture_client_hello(**config, "edge.test", QUIC_EXTRA_PRIORITY));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->extensions[SUPPORTED_VERSIONS], (std::vector<std::uint8_t>{2, 0x03, 0x04}));
  // TLS_AES_128_GCM_SHA256, which QUIC Initial packets need, is among them.
  EXPECT_NE(std::find(hello->cipher_suites.begin(), hello->cipher_suites.end(), 0x1301), hello->cipher_suites.end());
}

TEST(ClientHelloTest, ServerNameIndicationForDnsNamesOnly) {
  auto config = build_tls_client_config(PublicRoots{});
  ASSERT_TRUE(config.has_value());
  // Server name indication carries DNS host names, not address literals, so the extension must be
  // absent for IPv4 and IPv6 alike.
  for (const char* address : {"127.0.0.1", "2001:db8::5"}) {
    auto hello = parse(test::capture_client_hello(**config, address));
    ASSERT_TRUE(hello.has_value());
    EXPECT_FALSE(hello->extensions.contains(SERVER_NAME)) << address;
  }
  auto hello = parse(test::capture_client_hello(**config, "edge.test"));
  ASSERT_TRUE(hello.has_value());
  const auto& sni = hello->extensions[SERVER_NAME];
  const std::string_view name = "edge.test";
  // Five bytes come before the name: list length (2), name type (1) and name length (2). The
  // assertion also keeps the iterator arithmetic below within the body.
  ASSERT_GE(sni.size(), 5 + name.size());
  EXPECT_EQ(std::string(sni.end() - name.size(), sni.end()), name);
}

}  // namespace
}  // namespace velmora::tls
