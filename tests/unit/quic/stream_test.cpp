// Streams over loopback: content, concurrency, half-close, resets, cancellation, back-pressure.
#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "quic_fixture.hpp"

namespace velmora::quic::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using StreamTest = QuicFixture;

// Writes `data` then FIN, in pieces of `piece` bytes, each with `hint`.
asio::awaitable<Result<void>> send_all(std::shared_ptr<Stream> s, const std::vector<std::uint8_t>& data,
                                       std::size_t piece = 8192, WriteHint hint = WriteHint::last) {
  for (std::size_t off = 0; off < data.size(); off += piece) {
    auto r = co_await s->write_all(std::span(data).subspan(off, std::min(piece, data.size() - off)), hint);
    if (!r) {
      co_return r;
    }
  }
  co_return co_await s->finish();
}

// Reads until FIN.
asio::awaitable<Result<std::vector<std::uint8_t>>> receive_all(std::shared_ptr<Stream> s) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 8192> buf;
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) {
      co_return std::unexpected(n.error());
    }
    if (*n == 0) {
      co_return out;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST_F(StreamTest, HundredConcurrentStreamsMoveOneMebibyteEachWayByteExact) {
  auto pair = connect_pair();
  constexpr int STREAMS = 100;
  constexpr std::size_t SIZE = 1024 * 1024;
  auto ok = run([&]() -> asio::awaitable<Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    // Server: accept every stream, check what arrives, answer with its own pattern.
    auto server_side = [&](int) -> asio::awaitable<Result<void>> {
      auto s = co_await pair.server->accept_bidi_stream();
      if (!s) co_return fail("accept failed: " + s.error().message());
      auto id = static_cast<std::uint32_t>((*s)->id());
      auto [got, sent] = co_await (receive_all(*s) && send_all(*s, byte_pattern(SIZE, id + 1000)));
      if (!got || *got != byte_pattern(SIZE, id)) co_return fail("server received the wrong bytes on stream " + std::to_string(id));
      co_return sent;
    };
    auto client_side = [&]() -> asio::awaitable<Result<void>> {
      auto s = co_await pair.client.connection->open_bidi_stream();
      if (!s) co_return fail("open failed: " + s.error().message());
      auto id = static_cast<std::uint32_t>((*s)->id());
      auto [sent, got] = co_await (send_all(*s, byte_pattern(SIZE, id)) && receive_all(*s));
      if (!sent) co_return sent;
      if (!got || *got != byte_pattern(SIZE, id + 1000)) co_return fail("client received the wrong bytes on stream " + std::to_string(id));
      co_return Result<void>{};
    };
    std::vector<std::future<Result<void>>> results;
    for (int i = 0; i < STREAMS; ++i) {
      results.push_back(asio::co_spawn(ex, server_side(i), asio::use_future));
      results.push_back(asio::co_spawn(ex, client_side(), asio::use_future));
    }
    Result<void> all;
    for (auto& f : results) {
      while (f.wait_for(0s) != std::future_status::ready) {
        co_await sleep_for(10ms);
      }
      auto one = f.get();
      if (all && !one) all = std::move(one);
    }
    co_return all;
  }(), 120s);
  EXPECT_TRUE(ok) << ok.error().message();
}

TEST_F(StreamTest, HalfCloseInBothDirections) {
  auto pair = connect_pair();
  auto ok = run([&]() -> asio::awaitable<Result<void>> {
    auto c = co_await pair.client.connection->open_bidi_stream();
    if (!c) co_return fail("open failed: " + c.error().message());
    // The client finishes first; the server still answers afterwards, then finishes too.
    std::vector<std::uint8_t> hello{'h', 'i'};
    if (auto sent = co_await send_all(*c, hello); !sent) co_return sent;
    auto s = co_await pair.server->accept_bidi_stream();
    if (!s) co_return fail("accept failed: " + s.error().message());
    auto got = co_await receive_all(*s);
    if (!got || *got != hello) co_return fail("the server did not receive the client's bytes and end");
    auto reply = byte_pattern(100000, 7);
    if (auto sent = co_await send_all(*s, reply); !sent) co_return fail("the server could not answer after the client finished: " + sent.error().message());
    auto back = co_await receive_all(*c);
    if (!back || *back != reply) co_return fail("the client did not receive the server's answer and end");
    // Both ends saw the end; a further read keeps reporting it.
    std::array<std::uint8_t, 4> buf;
    auto again = co_await (*c)->read_some(buf);
    if (!again || *again != 0) co_return fail("a read after the end did not report the end again");
    co_return Result<void>{};
  }());
  EXPECT_TRUE(ok) << ok.error().message();
}

TEST_F(StreamTest, ReadExactFailsWhenThePeerFinishesEarly) {
  auto pair = connect_pair();
  auto result = run([&]() -> asio::awaitable<Result<void>> {
    auto c = co_await pair.client.connection->open_bidi_stream();
    std::vector<std::uint8_t> ten(10, 1);
    co_await send_all(*c, ten);
    auto s = co_await pair.server->accept_bidi_stream();
    std::array<std::uint8_t, 14> header;
    co_return co_await (*s)->read_exact(header);
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "stream ended after 10 of 14 bytes");
}

TEST_F(StreamTest, PeerResetAndStopSendingFailTheWaitingSide) {
  auto pair = connect_pair();
  auto errors = run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto [c, s] = co_await open_stream(pair);
    // The server resets its send half: the client's pending read fails with the code.
    s->reset(7);
    std::array<std::uint8_t, 16> buf;
    auto r = co_await c->read_some(buf);
    // The server stops reading: the client's writes fail with the code.
    s->stop_sending(9);
    auto big = byte_pattern(64 * 1024, 1);
    Result<void> w;
    for (int i = 0; i < 200 && w; ++i) {
      w = co_await c->write_all(big);
      co_await sleep_for(1ms);
    }
    co_return std::pair{r ? std::string("read succeeded") : r.error().message(),
                        w ? std::string("write succeeded") : w.error().message()};
  }());
  EXPECT_EQ(errors.first, "stream reset by peer (code 7)");
  EXPECT_EQ(errors.second, "stream stopped by peer");
}

TEST_F(StreamTest, WaitingReadIsCancelledByAnAwaitableRace) {
  auto pair = connect_pair();
  auto outcome = run([&]() -> asio::awaitable<Result<void>> {
    auto [c, s] = co_await open_stream(pair);
    // Nothing more comes: the timer wins and the read is cancelled.
    std::array<std::uint8_t, 1> b;
    auto raced = co_await (s->read_some(b) || sleep_for(50ms));
    if (raced.index() != 1) co_return fail("the read completed instead of being cancelled");
    // The stream still works after the cancelled read.
    std::vector<std::uint8_t> one{1};
    co_await c->write_all(one);
    auto n = co_await s->read_some(b);
    if (!n || *n != 1) co_return fail("the stream did not deliver after the cancelled read");
    co_return Result<void>{};
  }());
  EXPECT_TRUE(outcome) << outcome.error().message();
}

TEST_F(StreamTest, WriterWaitsForAPeerThatStopsReadingAndMemoryStaysBounded) {
  Settings settings;
  settings.stream_send_buffer = 128 * 1024;
  settings.max_stream_send_buffer = 256 * 1024;  // however wide the path seems, no more than this
  auto pair = connect_pair(settings);
  auto observed = run([&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    auto c = co_await pair.client.connection->open_bidi_stream();
    auto chunk = byte_pattern(64 * 1024, 3);
    std::size_t written = 0;
    // Write until a write has waited for 300 ms: the peer never reads.
    for (;;) {
      auto raced = co_await ((*c)->write_all(chunk) || sleep_for(300ms));
      if (raced.index() == 1) break;
      written += chunk.size();
      if (written > 64 * 1024 * 1024) break;
    }
    co_return std::pair{written, pair.client.connection->stats().stream_buffer_bytes};
  }());
  // Bounded by the peer's stream window (1 MiB) plus our send buffer, never the whole stream.
  EXPECT_LT(observed.first, 4u * 1024 * 1024);
  EXPECT_LE(observed.second, 256u * 1024 + 16 * 1024);
  // The server buffered at most its stream window.
  EXPECT_LE(pair.server->stats().stream_buffer_bytes, 1024u * 1024 + 16 * 1024);
}

// A writer that keeps announcing more bytes is never stalled by its own announcement: a write that
// does not fit the send buffer goes out to make room, and what is held leaves with the FIN.
TEST_F(StreamTest, WritesAnnouncingMoreStillArriveWhole) {
  struct Case {
    std::size_t total, piece, send_buffer;
  };
  for (const Case c : {Case{40000, 8192, 1024 * 1024},          // all held until the FIN
                       Case{800 * 1024, 8192, 64 * 1024},       // pieces wait for room
                       Case{200 * 1024, 8192, 16 * 1024},       // the buffer fills with held bytes alone
                       Case{3 * 1024 * 1024, 3 * 1024 * 1024, 256 * 1024}}) {  // one write, many buffers
    SCOPED_TRACE(testing::Message() << c.total << " bytes in pieces of " << c.piece);
    Settings settings;
    settings.stream_send_buffer = c.send_buffer;
    settings.max_stream_send_buffer = c.send_buffer;
    auto pair = connect_pair(settings);
    const auto data = byte_pattern(c.total, 7);
    auto got = run(
        [&]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
          auto ends = co_await open_stream(pair);
          co_await sleep_for(50ms);  // everything acknowledged: no packet arrives to flush held bytes
          auto [sent, received] =
              co_await (send_all(ends.client, data, c.piece, WriteHint::more_follows) && receive_all(ends.server));
          if (!sent) co_return std::unexpected(sent.error());
          co_return received;
        }(),
        10s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == data);
  }
}

TEST_F(StreamTest, DroppingAStreamFinishesWhatWasWritten) {
  auto pair = connect_pair();
  auto got = run([&]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
    auto data = byte_pattern(300000, 5);
    {
      auto c = co_await pair.client.connection->open_bidi_stream();
      co_await (*c)->write_all(data);
    }
    auto s = co_await pair.server->accept_bidi_stream();
    auto r = co_await receive_all(*s);
    co_return r;
  }());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, byte_pattern(300000, 5));
}

TEST_F(StreamTest, OpeningPastThePeersLimitWaitsForAStreamToClose) {
  Settings server;
  server.max_concurrent_bidi_streams = 2;
  listen(server);
  auto pair = connect_pair();
  auto ok = run([&]() -> asio::awaitable<Result<void>> {
    std::vector<std::shared_ptr<Stream>> open;
    std::vector<std::uint8_t> one{1};
    for (int i = 0; i < 2; ++i) {
      auto c = co_await pair.client.connection->open_bidi_stream();
      if (!c) co_return fail("open within the limit failed: " + c.error().message());
      co_await (*c)->write_all(one);
      open.push_back(*c);
    }
    auto third = co_await (pair.client.connection->open_bidi_stream() || sleep_for(200ms));
    if (third.index() != 1) co_return fail("the open past the limit did not wait");
    // Close one stream both ways; the peer grants a new one.
    auto s = co_await pair.server->accept_bidi_stream();
    co_await open[0]->finish();
    std::array<std::uint8_t, 1> b;
    co_await (*s)->read_exact(b);
    co_await (*s)->read_some(b);
    co_await (*s)->finish();
    co_await open[0]->read_some(b);
    auto fourth = co_await (pair.client.connection->open_bidi_stream() || sleep_for(5s));
    if (fourth.index() != 0) co_return fail("no stream was granted after one closed");
    if (!std::get<0>(fourth)) co_return fail("the granted open failed: " + std::get<0>(fourth).error().message());
    co_return Result<void>{};
  }());
  EXPECT_TRUE(ok) << ok.error().message();
}

}  // namespace
}  // namespace velmora::quic::test
