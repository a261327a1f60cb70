// Real QUIC over loopback: the shared test runtime on four threads, a small CA, a listener and
// connected pairs.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/quic_loopback.hpp"
#include "support/test_runtime.hpp"
#include "velmora/quic/endpoint.hpp"
#include "velmora/tls/client_config.hpp"
#include "velmora/tls/server_config.hpp"

namespace velmora::quic::test {

using namespace std::chrono_literals;

using ::velmora::test::byte_pattern;
using ::velmora::test::sleep_for;

struct Pair {
  ClientConnection client;
  std::shared_ptr<Connection> server;
};

// Both ends of one stream of a pair.
struct StreamEnds {
  std::shared_ptr<Stream> client;
  std::shared_ptr<Stream> server;
};

class QuicFixture : public ::testing::Test, protected ::velmora::test::TestRuntime {
 protected:
  QuicFixture() : TestRuntime(4) {}

  void SetUp() override {
    auto ca = tls::generate_certificate_authority("velmora test CA");
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = *ca;
    auto leaf = tls::issue_server_certificate(ca_, {"localhost"}, {"127.0.0.1", "::1"});
    ASSERT_TRUE(leaf) << leaf.error().message();
    auto server = tls::build_tls_server_config(leaf->cert_pem, leaf->key_pem);
    ASSERT_TRUE(server) << server.error().message();
    server_config = *server;
    auto client = tls::build_tls_client_config(tls::PublicRootsAndPem{ca_.cert_pem});
    ASSERT_TRUE(client) << client.error().message();
    client_config = *client;
  }

  void TearDown() override {
    listener.reset();
    // Every handle of the test is gone: each socket must be released shortly (no cycles).
    wait_until([] { return live_endpoints() == 0; }, 5s);
    EXPECT_EQ(live_endpoints(), 0u);
  }

  void listen(Settings settings = {}, asio::ip::udp::endpoint at = {asio::ip::make_address("127.0.0.1"), 0}) {
    auto l = Listener::bind(executor(), at, server_config, settings);
    ASSERT_TRUE(l) << l.error().message();
    listener = *l;
  }

  // A client connected to the listener and the server's side of the same connection.
  Pair connect_pair(Settings client_settings = {}) {
    if (!listener) {
      listen();
    }
    auto remote = listener->local_endpoint();
    auto result = run([&]() -> asio::awaitable<Result<Pair>> {
      auto c = co_await connect(executor(), remote, "localhost", client_config, client_settings);
      if (!c) {
        co_return std::unexpected(c.error());
      }
      auto s = co_await listener->accept();
      if (!s) {
        co_return std::unexpected(s.error());
      }
      co_return Pair{std::move(*c), std::move(*s)};
    }());
    if (!result) {
      throw std::runtime_error("connect failed: " + result.error().message());
    }
    return std::move(*result);
  }

  // A stream opened by the client and accepted by the server. One byte goes across first, since
  // the peer learns of a stream only from data on it; the server has read it.
  static asio::awaitable<StreamEnds> open_stream(Pair& pair) {
    auto c = co_await pair.client.connection->open_bidi_stream();
    if (!c) throw std::runtime_error("open failed: " + c.error().message());
    std::vector<std::uint8_t> one{1};
    co_await (*c)->write_all(one);
    auto s = co_await pair.server->accept_bidi_stream();
    if (!s) throw std::runtime_error("accept failed: " + s.error().message());
    std::array<std::uint8_t, 1> b;
    co_await (*s)->read_exact(b);
    co_return StreamEnds{std::move(*c), std::move(*s)};
  }

  std::shared_ptr<const tls::ServerConfig> server_config;
  std::shared_ptr<const tls::ClientConfig> client_config;
  std::shared_ptr<Listener> listener;
  tls::PemPair ca_;
};

}  // namespace velmora::quic::test
