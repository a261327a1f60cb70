// Many players through the real binaries: 100 TCP players at once on one tunnel of the local Edge,
// relayed by `velmora-agent run` to a local echo server, each moving its own bytes both ways and
// checking every one; afterwards the agent holds no more descriptors than before (no relay, socket
// or stream left behind). And 1,000 players held at once: each is echoed while all the others stay
// connected, so none waits for another to leave.
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/descriptors.hpp"
#include "support/echo_servers.hpp"
#include "support/local_edge_process.hpp"
#include "support/process.hpp"
#include "support/quic_loopback.hpp"
#include "velmora/base/as_value.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
constexpr int PLAYERS = 100;

// One player: connects to the public port, sends its pattern while reading the echo, then
// half-closes; true when the same bytes came back and the stream then ended.
asio::awaitable<bool> player(std::uint16_t port, std::uint32_t id, std::size_t size) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, as_value); ec) co_return false;
  const Bytes data = byte_pattern(size, id);
  auto send = [&]() -> asio::awaitable<bool> {
    for (std::size_t off = 0; off < data.size(); off += 4096) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data.data() + off, std::min<std::size_t>(4096, data.size() - off)), as_value);
      if (ec) co_return false;
    }
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return true;
  };
  auto receive = [&]() -> asio::awaitable<bool> {
    Bytes got(size);
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(got), as_value);
    if (ec || got != data) co_return false;
    std::array<std::uint8_t, 16> more;
    auto [end, extra] = co_await socket.async_read_some(asio::buffer(more), as_value);
    co_return end == asio::error::eof && extra == 0;
  };
  auto [sent, received] = co_await (send() && receive());
  co_return sent && received;
}

LocalEdgeOptions one_java_tunnel(std::uint16_t server_port) {
  LocalEdgeOptions options;
  options.tunnels = nlohmann::json::array({edge_tunnel(1, "minecraft_java", server_port)});
  return options;
}

ProcessOptions run_against(const LocalEdgeProcess& edge) {
  ProcessOptions run;
  run.args = agent_run_args(edge.edge_addr(), "test-token", edge.ca_cert_path().string());
  return run;
}

// The local Edge with one Java tunnel to a local server, and `velmora-agent run` relaying it.
struct RelayingAgent {
  explicit RelayingAgent(std::uint16_t server_port) : edge(one_java_tunnel(server_port)), agent(agent_binary(), run_against(edge)) {}
  // The tunnel's public port once the agent is connected; none (and the reason added) otherwise.
  std::optional<std::uint16_t> public_port() {
    if (!edge.ready()) {
      ADD_FAILURE() << "the local Edge did not start";
      return std::nullopt;
    }
    if (!agent.wait_for_output("Connected to test-edge", 20s)) {
      ADD_FAILURE() << "the agent did not connect: " << agent.out() << agent.err();
      return std::nullopt;
    }
    auto port = edge.tunnel_port(1);
    if (!port) ADD_FAILURE() << "the tunnel has no public port";
    return port;
  }
  LocalEdgeProcess edge;
  Child agent;
};

void run_players(std::size_t bytes_each, std::chrono::seconds limit) {
  TcpEchoServer echo;
  RelayingAgent relaying(echo.port());
  const auto port = relaying.public_port();
  ASSERT_TRUE(port);
  Child& agent = relaying.agent;
  const auto before = open_descriptors(agent.pid());

  asio::io_context io;
  std::atomic<int> finished{0};
  std::atomic<int> good{0};
  for (int i = 0; i < PLAYERS; ++i) {
    asio::co_spawn(io, player(*port, static_cast<std::uint32_t>(i), bytes_each), [&](std::exception_ptr e, bool ok) {
      good += !e && ok;
      ++finished;
    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run_for(limit); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(finished.load(), PLAYERS);
  EXPECT_EQ(good.load(), PLAYERS);
  EXPECT_TRUE(QuicLoopback::wait_until([&] { return open_descriptors(agent.pid()) <= before; }, 15s))
      << "agent descriptors: " << before << " before, " << open_descriptors(agent.pid()) << " after";
}

TEST(AgentLoad, HundredPlayersOnOneTunnelEachMove256KiBBothWaysByteExact) { run_players(256 * 1024, 120s); }

TEST(AgentLoad, SlowHundredPlayersOnOneTunnelEachMove8MiBBothWaysByteExact) { run_players(8 * 1024 * 1024, 300s); }

// One held player: connects, sends its message and reads the echo, counts itself in `echoed`,
// then stays connected until every player has been echoed (or `release` is set), and only then
// leaves. True when its own echo came back.
asio::awaitable<bool> held_player(std::uint16_t port, std::uint32_t id, std::atomic<int>& echoed,
                                  const std::atomic<bool>& release, int players) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, as_value); ec) co_return false;
  const Bytes data = byte_pattern(64, id);
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), as_value); ec) co_return false;
  Bytes got(data.size());
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(got), as_value);
  const bool good = !ec && got == data;
  if (good) ++echoed;
  asio::steady_timer tick(socket.get_executor());
  while (echoed.load() < players && !release.load()) {
    tick.expires_after(20ms);
    co_await tick.async_wait(as_value);
  }
  co_return good;
}

TEST(AgentLoad, ThousandPlayersHeldAtOnceAreEachEchoed) {
  constexpr int HELD = 1000;
  // Each player costs this process two descriptors (its socket and the echo server's end).
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr rlim_t NEEDED = 2 * HELD + 256;
  if (files.rlim_cur < NEEDED) {
    if (files.rlim_max < NEEDED) GTEST_SKIP() << "needs " << NEEDED << " open files; the hard limit is " << files.rlim_max;
    files.rlim_cur = NEEDED;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  TcpEchoServer echo;
  RelayingAgent relaying(echo.port());
  const auto port = relaying.public_port();
  ASSERT_TRUE(port);

  asio::io_context io;
  std::atomic<int> echoed{0};
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  std::atomic<int> good{0};
  for (int i = 0; i < HELD; ++i) {
    asio::co_spawn(io, held_player(*port, static_cast<std::uint32_t>(i), echoed, release, HELD),
                   [&](std::exception_ptr e, bool ok) {
                     good += !e && ok;
                     ++finished;
                   });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run_for(120s); });
  const bool all_echoed = QuicLoopback::wait_until([&] { return echoed.load() == HELD; }, 90s);
  const int echoed_while_held = echoed.load();
  release = true;  // players still waiting leave, so that the run ends
  for (auto& t : threads) t.join();
  EXPECT_TRUE(all_echoed) << echoed_while_held << " of " << HELD << " players held at once were echoed";
  EXPECT_EQ(finished.load(), HELD);
  EXPECT_EQ(good.load(), HELD);
}

}  // namespace
}  // namespace velmora::test
