// Datagrams over loopback: both ways, the tunnel's largest frame, limits and bounded queues.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "quic_fixture.hpp"

namespace velmora::quic::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using DatagramTest = QuicFixture;

// The tunnel's largest datagram frame: an 8-byte header and 1350 bytes of payload.
constexpr std::size_t LARGEST_TUNNEL_FRAME = 1358;

// Waits until path MTU discovery lets `size`-byte datagrams through (it starts at 1200 bytes).
asio::awaitable<Result<void>> wait_for_room(const Connection& c, std::size_t size) {
  for (int i = 0; i < 500; ++i) {
    if (c.max_datagram_size() >= size) co_return Result<void>{};
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return fail("datagrams of " + std::to_string(size) + " bytes were not allowed within 5 s");
}

TEST_F(DatagramTest, DatagramsTravelBothWaysUpToTheLargestTunnelFrame) {
  auto pair = connect_pair();
  auto& client = *pair.client.connection;
  auto& server = *pair.server;
  auto ok = run([&]() -> asio::awaitable<Result<void>> {
    if (auto room = co_await wait_for_room(client, LARGEST_TUNNEL_FRAME); !room) co_return room;
    if (auto room = co_await wait_for_room(server, LARGEST_TUNNEL_FRAME); !room) co_return room;
    for (std::size_t size : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{1200}, LARGEST_TUNNEL_FRAME}) {
      const auto sized = " (" + std::to_string(size) + " bytes)";
      auto up = byte_pattern(size, static_cast<std::uint32_t>(size));
      if (auto sent = client.send_datagram(up); !sent) co_return fail("client send failed" + sized + ": " + sent.error().message());
      auto got = co_await server.receive_datagram();
      if (!got || *got != up) co_return fail("the server did not receive the client's datagram" + sized);
      auto down = byte_pattern(size, static_cast<std::uint32_t>(size) + 1);
      if (auto sent = server.send_datagram(down); !sent) co_return fail("server send failed" + sized + ": " + sent.error().message());
      std::array<std::uint8_t, 2048> buf;
      auto n = co_await client.receive_datagram_into(buf);
      if (!n || *n != size || !std::equal(down.begin(), down.end(), buf.begin())) {
        co_return fail("the client did not receive the server's datagram" + sized);
      }
    }
    co_return Result<void>{};
  }());
  EXPECT_TRUE(ok) << ok.error().message();
}

TEST_F(DatagramTest, TooLargeDatagramIsRefusedAndTheConnectionCarriesOn) {
  auto pair = connect_pair();
  auto& client = *pair.client.connection;
  // The limit grows while path MTU discovery confirms larger packets, so the refused datagram is
  // larger than any UDP packet could be, and the message names the limit of that moment.
  const std::size_t before = client.max_datagram_size();
  ASSERT_GT(before, 1000u);
  auto big = byte_pattern(65536, 1);
  auto r = client.send_datagram(big);
  ASSERT_FALSE(r);
  const std::size_t after = client.max_datagram_size();
  const std::string message = r.error().message();
  const std::string prefix = "datagram too large: 65536 bytes (limit ";
  ASSERT_TRUE(message.starts_with(prefix) && message.ends_with(")")) << message;
  const std::size_t limit = std::stoul(message.substr(prefix.size()));
  EXPECT_TRUE(limit >= before && limit <= after) << message << ", limit read as " << before << " then " << after;
  auto small = byte_pattern(100, 2);
  ASSERT_TRUE(client.send_datagram(small));
  auto got = run(pair.server->receive_datagram());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, small);
}

TEST_F(DatagramTest, PeerWithoutDatagramSupportRefusesSends) {
  Settings no_datagrams;
  no_datagrams.max_datagram_frame_size = 0;
  listen(no_datagrams);
  auto pair = connect_pair();
  std::vector<std::uint8_t> one{1};
  auto r = pair.client.connection->send_datagram(one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "peer does not accept datagrams");
}

TEST_F(DatagramTest, QueuesNeverExceedTheirLimitsAndKeepTheNewest) {
  Settings small;
  small.datagram_receive_buffer = 64 * 1024;
  small.datagram_send_buffer = 64 * 1024;
  listen(small);
  auto pair = connect_pair(small);
  auto& client = *pair.client.connection;
  auto& server = *pair.server;
  // The server does not read: 4 MiB of datagrams pile up against a 64 KiB receive queue, while
  // the sender's queue is checked after every send.
  std::size_t worst_send_queue = 0;
  constexpr int COUNT = 4096;
  for (int i = 0; i < COUNT; ++i) {
    std::vector<std::uint8_t> d(1000, 0);
    d[0] = static_cast<std::uint8_t>(i >> 8);
    d[1] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(client.send_datagram(d));
    worst_send_queue = std::max(worst_send_queue, client.stats().datagram_send_queue_bytes);
  }
  EXPECT_LE(worst_send_queue, 64u * 1024);
  // Wait until the last datagram arrived (or was lost), then drain what the server kept.
  auto kept = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> ids;
    for (int i = 0; i < 200; ++i) {
      if (client.stats().datagram_send_queue_bytes == 0) break;
      co_await sleep_for(10ms);
    }
    co_await sleep_for(100ms);
    EXPECT_LE(server.stats().datagram_receive_queue_bytes, 64u * 1024);
    for (;;) {
      auto got = co_await (server.receive_datagram() || sleep_for(100ms));
      if (got.index() == 1) break;
      auto& d = std::get<0>(got);
      if (!d) break;
      ids.push_back(((*d)[0] << 8) | (*d)[1]);
    }
    co_return ids;
  }());
  ASSERT_FALSE(kept.empty());
  // The queue holds 64 of them; one or two more may arrive while it is being drained.
  EXPECT_LE(kept.size(), 66u);
  // Drop-oldest: what is left is in order and ends with the last datagrams sent.
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  EXPECT_GT(kept.back(), COUNT - 200);
  EXPECT_GT(server.stats().datagrams_dropped_receiving + client.stats().datagrams_dropped_sending, 0u);
}

}  // namespace
}  // namespace velmora::quic::test
