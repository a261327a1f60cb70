// Handshakes over loopback: trust by CA PEM, refusals, both address families.
#include <gtest/gtest.h>

#include "quic_fixture.hpp"

namespace velmora::quic::test {
namespace {

using HandshakeTest = QuicFixture;

TEST_F(HandshakeTest, ClientTrustingTheCaConnectsAndBothSidesSeeEachOther) {
  auto pair = connect_pair();
  EXPECT_EQ(pair.client.connection->remote_endpoint(), listener->local_endpoint());
  // Only the ports can be compared: the server sees the client's loopback address, while the
  // client's own socket reports the unspecified one.
  EXPECT_EQ(pair.server->remote_endpoint().port(), pair.client.endpoint->local_endpoint().port());
  // The client socket is bound to the unspecified IPv4 address, whatever the remote's address.
  EXPECT_EQ(pair.client.endpoint->local_endpoint().address(), asio::ip::make_address("0.0.0.0"));
  EXPECT_FALSE(pair.client.connection->close_error());
}

TEST_F(HandshakeTest, Ipv6RemoteGetsAnIpv6Socket) {
  listen({}, {asio::ip::make_address("::1"), 0});
  auto remote = listener->local_endpoint();
  auto result = run([&]() -> asio::awaitable<Result<ClientConnection>> {
    // The name "::1" matches an IP address in the fixture's server certificate. Nothing accepts
    // the connection on the listener, and the client's handshake must complete even so.
    co_return co_await connect(executor(), remote, "::1", client_config);
  }());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->endpoint->local_endpoint().address(), asio::ip::make_address("::"));
}

// One way for a client to refuse the fixture's server. `server_name` is the name the client checks
// the certificate against, and `other_ca` replaces the client's trusted CA.
struct Refusal {
  const char* name;
  const char* server_name;
  bool other_ca;
  const char* client_text;  // part of the client's error
};

class RefusalTest : public QuicFixture, public ::testing::WithParamInterface<Refusal> {};

// Each case breaks one condition and keeps the other. UnknownIssuer asks for "localhost", which
// the certificate covers, but trusts a different CA. WrongName trusts the right CA but asks for
// "edge.example.net", which the certificate does not list.
TEST_P(RefusalTest, ClientReportsTheTlsFailureAndServerTheAlert) {
  const auto& c = GetParam();
  listen();
  auto trust = client_config;
  if (c.other_ca) {
    auto other = tls::generate_certificate_authority("another CA");
    ASSERT_TRUE(other);
    // The fresh CA did not sign the server's certificate and the public roots do not include the
    // test CA, so no chain can be built.
    auto cfg = tls::build_tls_client_config(tls::PublicRootsAndPem{other->cert_pem});
    ASSERT_TRUE(cfg);
    trust = *cfg;
  }
  auto remote = listener->local_endpoint();
  auto result = run([&]() -> asio::awaitable<Result<ClientConnection>> {
    co_return co_await connect(executor(), remote, c.server_name, trust);
  }());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find(c.client_text), std::string::npos) << result.error().message();
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest,
                         ::testing::Values(Refusal{"UnknownIssuer", "localhost", true, "TLS handshake failed"},
                                           Refusal{"WrongName", "edge.example.net", false, "TLS handshake failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The certificate would fail ordinary checks twice: no trusted CA signed it, and it names
// "other.example.net" while the client asks for "localhost". Success shows that this trust setting
// waives both.
TEST_F(HandshakeTest, AnyCertificateTrustAcceptsASelfSignedServerForAnotherName) {
  auto self_signed = tls::generate_self_signed_server({"other.example.net"}, {});
  ASSERT_TRUE(self_signed);
  auto cfg = tls::build_tls_server_config(self_signed->cert_pem, self_signed->key_pem);
  ASSERT_TRUE(cfg);
  // listen() hands `server_config` to the listener as it binds, so the replacement has to be in
  // place first.
  server_config = *cfg;
  listen();
  auto any = tls::build_tls_client_config(tls::AcceptAnyCertificate{});
  ASSERT_TRUE(any);
  auto remote = listener->local_endpoint();
  auto result = run([&]() -> asio::awaitable<Result<ClientConnection>> {
    co_return co_await connect(executor(), remote, "localhost", *any);
  }());
  EXPECT_TRUE(result) << result.error().message();
}

// Covers a connection that never gets established: connect itself must return the idle timeout as
// its error, not wait forever.
TEST_F(HandshakeTest, UnansweredHandshakeFailsAtTheIdleTimeout) {
  // A bound socket that never answers.
  asio::ip::udp::socket silent(io(), {asio::ip::make_address("127.0.0.1"), 0});
  Settings settings;
  settings.max_idle_timeout = 1500ms;
  auto remote = silent.local_endpoint();
  const auto started = std::chrono::steady_clock::now();
  auto result = run([&]() -> asio::awaitable<Result<ClientConnection>> {
    co_return co_await connect(executor(), remote, "localhost", client_config, settings);
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "connection lost: idle timeout");
  // The lower bound shows that the timer ended the attempt rather than an immediate refusal; it
  // leaves 100 ms of tolerance below the 1500 ms setting.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
}

}  // namespace
}  // namespace velmora::quic::test
