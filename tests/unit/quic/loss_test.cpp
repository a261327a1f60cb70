// A lossy link: seeded packet loss in both directions.
#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "quic_fixture.hpp"
#include "velmora/quic/send_filter.hpp"

namespace velmora::quic::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using LossTest = QuicFixture;

TEST_F(LossTest, TransferSurvivesFivePercentLossBothWays) {
  auto pair = connect_pair();
  // The filters go in after connect_pair, so the handshake itself sees no loss. Each one acts on
  // what its own endpoint sends, so it takes both to cover the two directions.
  set_send_filter(*pair.client.endpoint, random_loss_filter(0.05, 1));
  set_send_filter(listener->endpoint(), random_loss_filter(0.05, 2));
  constexpr std::size_t SIZE = 2 * 1024 * 1024;
  auto ok = run([&]() -> asio::awaitable<Result<void>> {
    auto c = co_await pair.client.connection->open_bidi_stream();
    if (!c) co_return fail("open failed: " + c.error().message());
    auto up = byte_pattern(SIZE, 11);
    auto writer = [&]() -> asio::awaitable<Result<void>> {
      // SIZE is an exact multiple of the step: 2097152 / 16384 gives 128 writes, so no subspan
      // runs past the end.
      for (std::size_t off = 0; off < SIZE; off += 16384) {
        if (auto w = co_await (*c)->write_all(std::span(up).subspan(off, 16384)); !w) co_return w;
      }
      co_return co_await (*c)->finish();
    };
    auto reader = [&]() -> asio::awaitable<Result<void>> {
      auto s = co_await pair.server->accept_bidi_stream();
      if (!s) co_return fail("accept failed: " + s.error().message());
      std::vector<std::uint8_t> got(SIZE);
      if (auto r = co_await (*s)->read_exact(got); !r) co_return r;
      std::array<std::uint8_t, 1> end;
      // With all the bytes read, a successful read of 0 marks the end of the stream that finish()
      // sent.
      auto n = co_await (*s)->read_some(end);
      if (got != up) co_return fail("the server received other bytes than were sent");
      if (!n || *n != 0) co_return fail("the stream did not end after the data");
      co_return Result<void>{};
    };
    // Both must run together: the reader can accept the stream only once data arrives, and the
    // writer may need the reader to free flow-control room.
    auto [w, r] = co_await (writer() && reader());
    // The writer's error comes first; if it succeeded, the reader's result decides.
    co_return w ? r : w;
  }(), 120s);
  EXPECT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(pair.client.connection->close_error());

  // The losses and the path's round-trip time show in the connection's figures, counted from
  // ngtcp2 also for the stream that has ended by now.
  const auto stats = run(pair.client.connection->sample_stats());
  // At roughly 1400 bytes a packet, 2 MiB takes about 1500 packets, so five percent loss means
  // around 75.
  EXPECT_GT(stats.packets_lost, 0u);
  EXPECT_GT(stats.smoothed_rtt_us, 0u);
  EXPECT_EQ(pair.client.connection->stats().packets_lost, stats.packets_lost);
}

}  // namespace
}  // namespace velmora::quic::test
