#include "support/quic_loopback.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velmora/tls/client_config.hpp"
#include "velmora/tls/server_config.hpp"

namespace velmora::test {

namespace {

struct Credentials {
  std::shared_ptr<const tls::ServerConfig> server;
  std::shared_ptr<const tls::ClientConfig> client;
};

// One CA and certificate per test process: making keys is slow, and nothing here tests trust.
const Credentials& credentials() {
  // The static is made once, even with several threads calling; if a step throws, nothing is kept
  // and the next call tries again.
  static const Credentials made = [] {
    auto ca = tls::generate_certificate_authority("velmora test CA");
    if (!ca) throw std::runtime_error(ca.error().message());
    auto leaf = tls::issue_server_certificate(*ca, {"localhost"}, {"127.0.0.1", "::1"});
    if (!leaf) throw std::runtime_error(leaf.error().message());
    auto server = tls::build_tls_server_config(leaf->cert_pem, leaf->key_pem);
    if (!server) throw std::runtime_error(server.error().message());
    auto client = tls::build_tls_client_config(tls::PublicRootsAndPem{ca->cert_pem});
    if (!client) throw std::runtime_error(client.error().message());
    return Credentials{*server, *client};
  }();
  return made;
}

}  // namespace

QuicLoopback::QuicLoopback(int threads, quic::Settings settings) : TestRuntime(threads) {
  const auto& creds = credentials();
  // Port 0 lets the system pick a free port, which local_endpoint() then reports to the client
  // side.
  auto listener = quic::Listener::bind(executor(), {asio::ip::make_address("127.0.0.1"), 0}, creds.server, settings);
  if (!listener) throw std::runtime_error("listen: " + listener.error().message());
  listener_ = *listener;
  auto remote = listener_->local_endpoint();
  auto connected = run([&]() -> asio::awaitable<Result<std::pair<quic::ClientConnection, std::shared_ptr<quic::Connection>>>> {
    auto client = co_await quic::connect(executor(), remote, "localhost", creds.client, settings);
    if (!client) co_return std::unexpected(client.error());
    auto server = co_await listener_->accept();
    if (!server) co_return std::unexpected(server.error());
    co_return std::pair{std::move(*client), std::move(*server)};
  }());
  if (!connected) throw std::runtime_error("connect: " + connected.error().message());
  endpoint_ = connected->first.endpoint;
  agent = connected->first.connection;
  edge = connected->second;
}

QuicLoopback::~QuicLoopback() {
  // Closing the connections ends every task that waits on them; the runtime then runs out of work
  // and its threads return. Only what is still stuck after that is dropped by stopping it.
  if (agent) agent->close();
  if (edge) edge->close();
  agent.reset();
  edge.reset();
  if (listener_) listener_->close();
  listener_.reset();
  endpoint_.reset();
  stop();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

std::vector<std::uint8_t> byte_pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  // The shifts never leave a state of 0, so the + 1 makes seed 0 start from 1. Its first round
  // gives 8193, then 8193 again, then 270369 (0x42021), so the first byte is 0x21.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

}  // namespace velmora::test
