// Acknowledgements of small messages: the answer carries them, and an unanswered message is
// acknowledged all the same.
#include <gtest/gtest.h>

#include <atomic>

#include "quic_fixture.hpp"
#include "velmora/quic/send_filter.hpp"

namespace velmora::quic::test {
namespace {

using AckTest = QuicFixture;

TEST_F(AckTest, AnAnswerCarriesTheAcknowledgementOfItsRequest) {
  auto pair = connect_pair();
  auto ends = run(open_stream(pair));
  constexpr int EXCHANGES = 50;
  auto sent_by_server = std::make_shared<std::atomic<int>>(0);
  set_send_filter(listener->endpoint(), [sent_by_server](std::span<const std::uint8_t>) {
    sent_by_server->fetch_add(1);
    return true;
  });
  auto ok = run([&]() -> asio::awaitable<Result<void>> {
    std::array<std::uint8_t, 64> request{}, answer{};
    for (int i = 0; i < EXCHANGES; ++i) {
      request[0] = static_cast<std::uint8_t>(i);
      if (auto w = co_await ends.client->write_all(request); !w) co_return w;
      if (auto r = co_await ends.server->read_exact(answer); !r) co_return r;
      if (auto w = co_await ends.server->write_all(answer); !w) co_return w;
      if (auto r = co_await ends.client->read_exact(answer); !r) co_return r;
      if (answer[0] != request[0]) co_return fail("the answer is not the request's");
    }
    co_return Result<void>{};
  }(), 30s);
  ASSERT_TRUE(ok) << ok.error().message();
  set_send_filter(listener->endpoint(), {});
  // One packet per answer; an acknowledgement-only packet before each answer makes it two (about
  // 102 in all). Slack for a loaded machine or a sanitizer build, where an answer can come later
  // than the hold: 58-65 packets on an idle machine, up to 76 under ThreadSanitizer with six
  // processes on two cores.
  EXPECT_LE(sent_by_server->load(), EXCHANGES * 9 / 5);
}

TEST_F(AckTest, AMessageWithoutAnAnswerIsAcknowledged) {
  auto pair = connect_pair();
  auto ends = run(open_stream(pair));
  std::array<std::uint8_t, 64> message{}, got{};
  message.fill(7);
  auto ok = run([&]() -> asio::awaitable<Result<void>> {
    if (auto w = co_await ends.client->write_all(message); !w) co_return w;
    co_return co_await ends.server->read_exact(got);
  }());
  ASSERT_TRUE(ok) << ok.error().message();
  // The client keeps the bytes until the server acknowledges them, which it does while nothing
  // of its own goes back.
  EXPECT_TRUE(wait_until([&] { return pair.client.connection->stats().stream_buffer_bytes == 0; }, 5s))
      << pair.client.connection->stats().stream_buffer_bytes << " bytes still unacknowledged";
  EXPECT_FALSE(pair.client.connection->close_error());
}

}  // namespace
}  // namespace velmora::quic::test
