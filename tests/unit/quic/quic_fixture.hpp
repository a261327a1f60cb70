// Real QUIC over loopback: a multi-threaded runtime, a small CA, a listener and connected pairs.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/quic_loopback.hpp"
#include "velmora/quic/endpoint.hpp"
#include "velmora/tls/client_config.hpp"
#include "velmora/tls/server_config.hpp"

namespace velmora::quic::test {

using namespace std::chrono_literals;

using ::velmora::test::byte_pattern;

struct Pair {
  ClientConnection client;
  std::shared_ptr<Connection> server;
};

// Both ends of one stream of a pair.
struct StreamEnds {
  std::shared_ptr<Stream> client;
  std::shared_ptr<Stream> server;
};

class QuicFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    work_.emplace(io.get_executor());
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this] { io.run(); });
    }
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
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (live_endpoints() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(live_endpoints(), 0u);
    stop();
  }

  void stop() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
  }

  void listen(Settings settings = {}, asio::ip::udp::endpoint at = {asio::ip::make_address("127.0.0.1"), 0}) {
    auto l = Listener::bind(io.get_executor(), at, server_config, settings);
    ASSERT_TRUE(l) << l.error().message();
    listener = *l;
  }

  // Runs `task` on the runtime and waits for its result, at most `timeout`.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds timeout = 30s) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    if (future.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "timed out after " << timeout.count() << " ms";
      stop();
      throw std::runtime_error("test task timed out");
    }
    return future.get();
  }

  // A client connected to the listener and the server's side of the same connection.
  Pair connect_pair(Settings client_settings = {}) {
    if (!listener) {
      listen();
    }
    auto remote = listener->local_endpoint();
    auto result = run([&]() -> asio::awaitable<Result<Pair>> {
      auto c = co_await connect(io.get_executor(), remote, "localhost", client_config, client_settings);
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

  // Sleeps without blocking a runtime thread.
  static asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  asio::io_context io{4};
  std::shared_ptr<const tls::ServerConfig> server_config;
  std::shared_ptr<const tls::ClientConfig> client_config;
  std::shared_ptr<Listener> listener;
  tls::PemPair ca_;

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::quic::test
