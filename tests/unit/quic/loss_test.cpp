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
  set_send_filter(*pair.client.endpoint, random_loss_filter(0.05, 1));
  set_send_filter(listener->endpoint(), random_loss_filter(0.05, 2));
  constexpr std::size_t SIZE = 2 * 1024 * 1024;
  auto ok = run([&]() -> asio::awaitable<bool> {
    auto c = co_await pair.client.connection->open_bidi_stream();
    if (!c) co_return false;
    auto up = byte_pattern(SIZE, 11);
    auto writer = [&]() -> asio::awaitable<bool> {
      for (std::size_t off = 0; off < SIZE; off += 16384) {
        if (!co_await (*c)->write_all(std::span(up).subspan(off, 16384))) co_return false;
      }
      co_return (co_await (*c)->finish()).has_value();
    };
    auto reader = [&]() -> asio::awaitable<bool> {
      auto s = co_await pair.server->accept_bidi_stream();
      if (!s) co_return false;
      std::vector<std::uint8_t> got(SIZE);
      if (!co_await (*s)->read_exact(got)) co_return false;
      std::array<std::uint8_t, 1> end;
      auto n = co_await (*s)->read_some(end);
      co_return got == up && n && *n == 0;
    };
    auto [w, r] = co_await (writer() && reader());
    co_return w && r;
  }(), 120s);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(pair.client.connection->close_error());
}

}  // namespace
}  // namespace velmora::quic::test
