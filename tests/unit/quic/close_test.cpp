// How connections end: closed by either side, dropped handles, idle timeout, keep-alive.
#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "quic_fixture.hpp"
#include "velmora/quic/send_filter.hpp"

namespace velmora::quic::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using CloseTest = QuicFixture;

// The stream is opened before the close, so the server has both a stream read and a datagram
// receive to fail. Peer and closing side then report different texts.
TEST_F(CloseTest, CloseWithAReasonReachesThePeerAndFailsWaitingOperations) {
  auto pair = connect_pair();
  auto seen = run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto ends = co_await open_stream(pair);
    pair.client.connection->close(7, "bye");
    // Both a waiting stream read and a waiting datagram receive end with the close.
    std::array<std::uint8_t, 1> b;
    // The && operator runs both operations and waits for both. Errors come back as values rather
    // than exceptions, so the first failure does not cancel the other operation.
    auto [read, datagram] = co_await (ends.server->read_some(b) && pair.server->receive_datagram());
    // A success becomes an empty string, so it fails the comparisons below instead of reading an
    // error that is not there.
    co_return std::pair{read ? std::string() : read.error().message(),
                        datagram ? std::string() : datagram.error().message()};
  }());
  EXPECT_EQ(seen.first, "connection closed by peer: bye (application code 7)");
  EXPECT_EQ(seen.second, "connection closed by peer: bye (application code 7)");
  EXPECT_EQ(pair.client.connection->close_error()->message(), "connection closed");
  std::vector<std::uint8_t> one{1};
  EXPECT_EQ(pair.client.connection->send_datagram(one).error().message(), "connection closed");
}

TEST_F(CloseTest, DroppingTheLastHandleClosesTheConnection) {
  auto pair = connect_pair();
  // This copy keeps the server's side alive when the pair is emptied, so only the client's handles
  // go away.
  auto server = pair.server;
  pair = {};
  auto error = run(server->wait_closed());
  EXPECT_EQ(error.message(), "connection closed by peer: application code 0");
}

TEST_F(CloseTest, PeerThatVanishesEndsWithTheIdleTimeout) {
  Settings settings;
  settings.max_idle_timeout = 1000ms;
  settings.keep_alive_interval = 0ms;
  // This must precede connect_pair, which would otherwise bind a listener with default settings.
  listen(settings);
  auto pair = connect_pair(settings);
  // From now on nothing the server sends arrives.
  set_send_filter(listener->endpoint(), [](std::span<const std::uint8_t>) { return false; });
  auto error = run(pair.client.connection->wait_closed());
  EXPECT_EQ(error.message(), "connection lost: idle timeout");
}

TEST_F(CloseTest, SlowKeepAliveHoldsAnIdleConnectionPastTheIdleTimeout) {
  auto pair = connect_pair();  // keep-alive 10 s, idle timeout 45 s
  auto outcome = run([&]() -> asio::awaitable<Result<void>> {
    // The operator || ends with whichever finishes first and cancels the other; index 0 means the
    // connection closed. The 50 s sleep outlasts the 45 s timeout, and the 70 s limit outlasts
    // both.
    auto raced = co_await (pair.client.connection->wait_closed() || sleep_for(50s));
    if (raced.index() == 0) co_return fail("closed within 50 s: " + std::get<0>(raced).message());
    co_return Result<void>{};
  }(), 70s);
  EXPECT_TRUE(outcome) << outcome.error().message();
  EXPECT_FALSE(pair.server->close_error());
}

TEST_F(CloseTest, SlowVanishedPeerEndsAfterFortyFiveSeconds) {
  auto pair = connect_pair();
  set_send_filter(listener->endpoint(), [](std::span<const std::uint8_t>) { return false; });
  const auto started = std::chrono::steady_clock::now();
  auto error = run(pair.client.connection->wait_closed(), 70s);
  EXPECT_EQ(error.message(), "connection lost: idle timeout");
  // Idle time counts from the last traffic, which came before `started`, so slightly under 45 s
  // can be measured here.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 44s);
}

}  // namespace
}  // namespace velmora::quic::test
