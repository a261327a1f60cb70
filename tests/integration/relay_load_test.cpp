// Many players at once through the relays over one real QUIC connection on loopback: 100 TCP
// players on one tunnel moving data both ways with every byte checked, 100 UDP players on one
// tunnel, and nothing left behind afterwards (the process's open descriptors return to where they
// were once relays and flows have ended).
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "relays/tcp_relay.hpp"
#include "relays/udp_relay.hpp"
#include "support/descriptors.hpp"
#include "support/local_servers.hpp"
#include "support/quic_loopback.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/protocol/binary_frame.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::make_address;
using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

constexpr int PLAYERS = 100;

class RelayLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    asio::co_spawn(asio::make_strand(link.io()), accept_tunnel_streams(link.agent, table, make_address("127.0.0.1")),
                   asio::bind_cancellation_slot(stream_task.slot(), asio::detached));
  }
  asio::cancellation_signal stream_task;
  test::QuicLoopback link{4, [] {
                            quic::Settings s;
                            s.max_concurrent_bidi_streams = 200;
                            return s;
                          }()};
  std::shared_ptr<TunnelTable> table = make_tunnel_table();
};

// One TCP player: sends `size` bytes of its own pattern in pieces while reading the echo, then
// finishes; an error naming the step that failed unless exactly the same bytes came back.
asio::awaitable<Result<void>> tcp_player(std::shared_ptr<quic::Connection> edge, std::uint32_t player, std::size_t size) {
  const auto step_failed = [player](std::string_view step, const Error& error) {
    return fail("player " + std::to_string(player) + ": " + std::string(step) + ": " + error.message());
  };
  auto stream = co_await edge->open_bidi_stream();
  if (!stream) co_return step_failed("open", stream.error());
  const Bytes data = test::byte_pattern(size, player);
  auto send = [&]() -> asio::awaitable<Result<void>> {
    auto header = protocol::encode_stream_header(1, tcp::endpoint(make_address("198.51.100.1"), static_cast<std::uint16_t>(1000 + player)), false);
    if (auto w = co_await (*stream)->write_all(header); !w) co_return step_failed("header", w.error());
    for (std::size_t off = 0; off < data.size(); off += 3000) {
      auto w = co_await (*stream)->write_all(std::span(data).subspan(off, std::min<std::size_t>(3000, data.size() - off)));
      if (!w) co_return step_failed("write", w.error());
    }
    if (auto f = co_await (*stream)->finish(); !f) co_return step_failed("finish", f.error());
    co_return Result<void>{};
  };
  auto receive = [&]() -> asio::awaitable<Result<void>> {
    Bytes got;
    got.reserve(size);
    std::array<std::uint8_t, 8192> buffer;
    for (;;) {
      auto n = co_await (*stream)->read_some(buffer);
      if (!n) co_return step_failed("read", n.error());
      if (*n == 0) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    if (got != data) co_return step_failed("echo", Error(std::to_string(got.size()) + " bytes, not the ones sent"));
    co_return Result<void>{};
  };
  auto [sent, received] = co_await (send() && receive());
  if (!sent) co_return sent;
  co_return received;
}

void run_tcp_players(test::QuicLoopback& link, TunnelTable& table, std::size_t bytes_each,
                     std::chrono::seconds limit) {
  test::LocalTcpServer server(link.io(), test::echo_connection);
  table.insert_or_assign(1, {1, protocol::GameProtocol::MinecraftJava, server.port(), "play.example.test", 25565, false});
  const auto before = test::open_descriptors();

  std::atomic<int> finished{0};
  std::atomic<int> good{0};
  std::mutex failure_mutex;
  std::string first_failure;
  for (int i = 0; i < PLAYERS; ++i) {
    asio::co_spawn(asio::make_strand(link.io()), tcp_player(link.edge, static_cast<std::uint32_t>(i), bytes_each),
                   [&](std::exception_ptr e, Result<void> played) {
                     if (!e && played) {
                       ++good;
                     } else {
                       std::lock_guard lock(failure_mutex);
                       if (first_failure.empty()) first_failure = e ? "an exception" : played.error().message();
                     }
                     ++finished;
                   });
  }
  ASSERT_TRUE(test::QuicLoopback::wait_until([&] { return finished.load() == PLAYERS; }, limit))
      << finished.load() << " of " << PLAYERS << " players finished";
  {
    std::lock_guard lock(failure_mutex);
    EXPECT_EQ(good.load(), PLAYERS) << "first failure: " << first_failure;
  }
  EXPECT_EQ(server.accepted(), PLAYERS);
  EXPECT_TRUE(test::QuicLoopback::wait_until([&] { return test::open_descriptors() <= before; }, 10s))
      << "open descriptors: " << before << " before, " << test::open_descriptors() << " after";
}

TEST_F(RelayLoad, HundredTcpPlayersOnOneTunnelEachMove256KiBBothWaysByteExact) {
  run_tcp_players(link, *table, 256 * 1024, 120s);
}

TEST_F(RelayLoad, SlowHundredTcpPlayersOnOneTunnelEachMove8MiBBothWaysByteExact) {
  run_tcp_players(link, *table, 8 * 1024 * 1024, 300s);
}

// A UDP echo server on its own strand.
asio::awaitable<void> udp_echo(udp::socket& socket) {
  std::array<std::uint8_t, 2048> buffer;
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, as_value);
    if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
    if (ec) continue;
    co_await socket.async_send_to(asio::buffer(buffer.data(), n), from, as_value);
  }
}

TEST_F(RelayLoad, HundredUdpPlayersOnOneTunnelGetTheirOwnEchoesAndTheFlowsEndAfterwards) {
  udp::socket server(asio::make_strand(link.io()), udp::endpoint(make_address("127.0.0.1"), 0));
  asio::co_spawn(server.get_executor(), udp_echo(server), asio::detached);
  table->insert_or_assign(2, {2, protocol::GameProtocol::MinecraftBedrock, server.local_endpoint().port(), "play.example.test", 19132, false});
  auto flows = std::make_shared<UdpFlowMap>();
  const auto before = test::open_descriptors();
  auto task = asio::co_spawn(asio::make_strand(link.io()),
                             relay_datagrams(link.agent, table, flows, make_address("127.0.0.1"), 3s), asio::use_future);

  // Every player sends rounds of one datagram and waits for its echo; the Edge side sorts the
  // echoes by session id.
  constexpr int ROUNDS = 20;
  std::vector<std::atomic<int>> round(PLAYERS + 1);
  std::atomic<int> wrong{0};
  auto finished = link.run([&]() -> asio::awaitable<bool> {
    auto receive = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto d = co_await link.edge->receive_datagram();
        if (!d) co_return;
        auto f = protocol::decode_datagram(*d);
        if (!f || f->tunnel_id != 2 || f->session_id == 0 || f->session_id > PLAYERS) {
          ++wrong;
          continue;
        }
        const int r = round[f->session_id].load();
        const Bytes expected = test::byte_pattern(100 + f->session_id, f->session_id * 1000 + static_cast<std::uint32_t>(r));
        if (Bytes(f->payload.begin(), f->payload.end()) == expected) {
          round[f->session_id] = r + 1;
        }  // a late echo of a round already counted is no error
      }
    };
    auto send = [&]() -> asio::awaitable<bool> {
      // A player sends its next round as soon as the last one came back, and sends a round again
      // only after a pause, so that lost datagrams are made up for without flooding the path.
      using Clock = std::chrono::steady_clock;
      const auto deadline = Clock::now() + 60s;
      std::vector<int> sent_round(PLAYERS + 1, -1);
      std::vector<Clock::time_point> sent_at(PLAYERS + 1);
      for (;;) {
        bool all = true;
        const auto now = Clock::now();
        for (std::uint32_t p = 1; p <= PLAYERS; ++p) {
          const int r = round[p].load();
          if (r >= ROUNDS) continue;
          all = false;
          if (r == sent_round[p] && now - sent_at[p] < 250ms) continue;
          auto frame = protocol::encode_datagram(2, p, test::byte_pattern(100 + p, p * 1000 + static_cast<std::uint32_t>(r)));
          (void)link.edge->send_datagram(*frame);
          sent_round[p] = r;
          sent_at[p] = now;
        }
        if (all) co_return true;
        if (Clock::now() > deadline) co_return false;
        co_await test::sleep_for(2ms);
      }
    };
    auto result = co_await (send() || receive());
    co_return result.index() == 0 && std::get<0>(result);
  }(), 90s);
  EXPECT_TRUE(finished);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(flows->size(), static_cast<std::size_t>(PLAYERS));
  // With the players gone quiet the flows idle out and release their sockets.
  EXPECT_TRUE(test::QuicLoopback::wait_until([&] { return flows->empty(); }, 15s));
  EXPECT_TRUE(test::QuicLoopback::wait_until([&] { return test::open_descriptors() <= before; }, 10s))
      << "open descriptors: " << before << " before, " << test::open_descriptors() << " after";
  std::promise<void> closed;
  asio::post(server.get_executor(), [&] {
    asio::error_code ignored;
    server.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

}  // namespace
}  // namespace velmora::agent
