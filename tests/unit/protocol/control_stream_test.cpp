/*
 * Exercises reading and sending of length-prefixed JSON control frames against an in-memory stream
 * that can be fed, cut short, broken or told to fail at a chosen operation. The fixture's helpers
 * run one read or send to completion on a shared io_context, whose executor the streams also use.
 * Read tests feed a four-byte length and a body, then check the frame, the error and how much was
 * consumed. Send tests check what was written. Stream errors must come back unchanged, while JSON
 * errors carry a ProtocolError payload.
 */
#include "velmora/protocol/control_stream.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <functional>
#include <vector>

#include "support/memory_stream.hpp"
#include "support/run_awaitable.hpp"

namespace velmora::protocol {
namespace {

using velmora::test::MemoryStream;

// Checked at compile time, so a test stream that stops meeting either concept breaks the build
// here, ahead of the tests.
static_assert(ExactByteReader<MemoryStream>);
static_assert(ByteWriter<MemoryStream>);

// Big-endian length, high byte first: 25 gives 00 00 00 19 and 1048577 gives 00 10 00 01.
std::vector<std::uint8_t> prefix(std::uint32_t len) {
  return {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len)};
}

class ControlStreamTest : public ::testing::Test {
 protected:
  // Keeps two kinds of failure apart. An empty result from run_awaitable means the coroutine did
  // not finish and is recorded as a test failure; the Result inside it is the outcome under test
  // and is moved out as it is.
  Result<ControlFrame> read(MemoryStream& stream) {
    auto result = velmora::test::run_awaitable(io, read_control_frame(stream));
    if (!result) {
      ADD_FAILURE() << "read_control_frame did not complete";
      return fail("did not complete");
    }
    return std::move(*result);
  }
  Result<void> send(MemoryStream& stream, const ControlFrame& frame) {
    auto result = velmora::test::run_awaitable(io, send_control_frame(stream, frame));
    if (!result) {
      ADD_FAILURE() << "send_control_frame did not complete";
      return fail("did not complete");
    }
    return std::move(*result);
  }

  // Streams passed to read() and send() are built on this context's executor, so running it drives
  // both the coroutine and the stream.
  asio::io_context io;
};

TEST_F(ControlStreamTest, RefusesLengthsOutsideOneToOneMebibyteWithoutReadingOn) {
  struct Case {
    std::uint32_t length;
    const char* message;
  };
  // Zero, one past the limit of 1048576, and the largest 32-bit value, whose message must show
  // 4294967295 and not a negative number.
  for (const Case c : {Case{0, "invalid control frame length: 0"}, Case{1048577, "invalid control frame length: 1048577"},
                       Case{0xFFFFFFFF, "invalid control frame length: 4294967295"}}) {
    SCOPED_TRACE(c.length);
    MemoryStream stream(io.get_executor());
    stream.feed(prefix(c.length));
    // A valid body is waiting, so a reader that went on past the refused length would show up as
    // more than four bytes read or a second operation.
    stream.feed(R"({"type":"ping","ts_ms":1})");
    auto frame = read(stream);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().message(), c.message);
    EXPECT_EQ(frame.error().as<ProtocolError>(), nullptr);
    EXPECT_EQ(stream.bytes_read(), 4u);
    EXPECT_EQ(stream.operations(), 1u);
  }
}

TEST_F(ControlStreamTest, AcceptsAFrameOfExactlyOneMebibyte) {
  std::string body = R"({"type":"ping","ts_ms":5})";
  // Trailing spaces are legal JSON whitespace, so the body reaches the exact limit and still
  // decodes as the same ping.
  body.resize(MAX_CONTROL_FRAME_LEN, ' ');
  MemoryStream stream(io.get_executor());
  stream.feed(prefix(MAX_CONTROL_FRAME_LEN));
  stream.feed(body);
  stream.set_chunk_size(65536);
  auto frame = read(stream);
  ASSERT_TRUE(frame.has_value()) << frame.error().message();
  EXPECT_EQ(*frame, ControlFrame(frames::Ping{5}));
  EXPECT_EQ(stream.pending_input(), 0u);
}

TEST_F(ControlStreamTest, AStreamEndingOrBreakingEarlyGivesTheStreamsOwnError) {
  const std::string body = R"({"type":"pong","ts_ms":7})";
  struct Case {
    const char* name;
    std::size_t keep;  // bytes of the frame delivered before the stream ends
    bool broken;
  };
  // The body is 25 bytes, so a whole frame is 29 with its prefix: keeping 10 leaves 6 bytes of
  // body, and keeping 28 lacks just the closing brace.
  for (const Case c : {Case{"nothing", 0, false}, Case{"two prefix bytes", 2, false}, Case{"mid-body", 10, false},
                       Case{"all but one", 28, false}, Case{"reset mid-prefix", 3, true}, Case{"reset mid-body", 20, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> whole = prefix(static_cast<std::uint32_t>(body.size()));
    whole.insert(whole.end(), body.begin(), body.end());
    MemoryStream stream(io.get_executor());
    stream.feed(std::span(whole).first(c.keep));
    if (c.broken) {
      stream.break_input(Error("stream reset by peer (code 7)"));
    } else {
      stream.end_input();
    }
    auto frame = read(stream);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().message(), c.broken ? "stream reset by peer (code 7)" : "stream ended early");
    EXPECT_EQ(frame.error().as<ProtocolError>(), nullptr);
  }
}

TEST_F(ControlStreamTest, ABadBodyIsTheJsonErrorWithItsTypedPayload) {
  MemoryStream stream(io.get_executor());
  // The length matches the body and the JSON is well formed, so the failure can come only from
  // decoding the frame's fields.
  const std::string body = R"({"type":"pong"})";
  stream.feed(prefix(static_cast<std::uint32_t>(body.size())));
  stream.feed(body);
  auto frame = read(stream);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().message(), "json codec error: missing field `ts_ms`");
  ASSERT_NE(frame.error().as<ProtocolError>(), nullptr);
  EXPECT_EQ(frame.error().as<ProtocolError>()->kind(), ProtocolError::Kind::Json);
}

TEST_F(ControlStreamTest, FramesFollowOneAnotherWhateverThePiecesTheyArriveIn) {
  const std::vector<ControlFrame> frames = {
      frames::AuthOk{"edge-7", {{3, GameProtocol::MinecraftJava, 25565, "a.example.net", 25565, true}}},
      frames::Pong{123}, frames::TunnelSync{}, frames::Revoke{"bye"}};
  for (std::size_t chunk : {1u, 3u, 0u}) {
    SCOPED_TRACE(chunk);
    MemoryStream stream(io.get_executor());
    for (const auto& f : frames) stream.feed(*encode_control_frame(f));
    stream.end_input();
    stream.set_chunk_size(chunk);
    for (const auto& expected : frames) {
      auto frame = read(stream);
      ASSERT_TRUE(frame.has_value()) << frame.error().message();
      EXPECT_EQ(*frame, expected);
    }
    // A stream that ends cleanly between frames gives the same error as one cut inside a frame;
    // callers get no separate end-of-stream result.
    auto end = read(stream);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().message(), "stream ended early");
  }
}

// Each exchange is run with its stream failing at operation 1, then 2, and so on until the
// exchange no longer reaches the failing operation: every error path it has runs once, and each
// passes the stream's own error up and uses the stream no more after it.
TEST_F(ControlStreamTest, EveryFailingOperationOfAnExchangeIsPassedUpAndEndsIt) {
  struct Case {
    const char* name;
    std::function<void(MemoryStream&)> arrange;
    std::function<Result<void>(MemoryStream&)> exchange;
  };
  const auto read_one = [this](MemoryStream& stream) -> Result<void> {
    auto frame = read(stream);
    if (!frame) return std::unexpected(frame.error());
    if (*frame != ControlFrame(frames::Ping{1})) return fail("another frame came back");
    return {};
  };
  const std::vector<Case> cases{
      {"reading a frame", [](MemoryStream& s) { s.feed(*encode_control_frame(frames::Ping{1})); }, read_one},
      {"sending a frame", [](MemoryStream&) {}, [this](MemoryStream& s) { return send(s, frames::Pong{2}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr std::size_t LIMIT = 32;  // far more operations than any exchange here needs
    // Declared outside the loop because the checks after it need the value at which the loop
    // stopped.
    std::size_t nth = 1;
    for (; nth <= LIMIT; ++nth) {
      SCOPED_TRACE(nth);
      MemoryStream stream(io.get_executor());
      c.arrange(stream);
      stream.fail_operation(nth, Error("connection lost: idle timeout"));
      const auto outcome = c.exchange(stream);
      // A send takes one operation, for example: nth 1 fails it, then at nth 2 it finishes with
      // operations() at 1, which is below 2, and the loop ends on a success.
      if (stream.operations() < nth) {  // the exchange ended before the failing operation
        EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
        break;
      }
      ASSERT_FALSE(outcome.has_value()) << "a failed operation was reported as success";
      EXPECT_EQ(outcome.error().message(), "connection lost: idle timeout");
      EXPECT_EQ(stream.operations(), nth) << "the stream was used after it failed";
    }
    // Stopping at nth 1 would mean the exchange never touched the stream, so no error path was
    // tested. Running out of tries leaves nth at 33, which the next check catches.
    EXPECT_GT(nth, 1u) << "no operation of the exchange failed";
    EXPECT_LE(nth, LIMIT) << "the exchange never ended";
  }
}

TEST_F(ControlStreamTest, ReadWaitsForBytesThatArriveLater) {
  auto [agent, edge] = velmora::test::make_memory_stream_pair(io.get_executor());
  std::optional<Result<ControlFrame>> got;
  asio::co_spawn(io, read_control_frame(*agent), [&](std::exception_ptr, Result<ControlFrame> r) { got = std::move(r); });
  // Runs what is ready without blocking, which starts the reader and leaves it suspended on the
  // empty stream.
  io.poll();
  EXPECT_FALSE(got.has_value());  // nothing sent yet: still waiting

  auto sent = send(*edge, frames::AuthErr{"token revoked"});
  ASSERT_TRUE(sent.has_value());
  // An io_context that has run out of work stays stopped, and run_for would then return at once
  // without resuming the reader. The five seconds bound the wait if the frame never arrives.
  io.restart();
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << got->error().message();
  EXPECT_EQ(**got, ControlFrame(frames::AuthErr{"token revoked"}));
}

TEST_F(ControlStreamTest, SendWritesTheWholeFrameInOneWrite) {
  MemoryStream stream(io.get_executor());
  const ControlFrame frame = frames::ProbeReport{5, true, "1.21.1, 3/20 players"};
  ASSERT_TRUE(send(stream, frame).has_value());
  EXPECT_EQ(stream.written(), *encode_control_frame(frame));
  EXPECT_EQ(stream.operations(), 1u);
  // Sending leaves the write side open, so further frames can follow on the same stream.
  EXPECT_FALSE(stream.finished());
}

TEST_F(ControlStreamTest, SendPassesUpWriteAndEncodingErrors) {
  MemoryStream broken(io.get_executor());
  broken.fail_operation(1, Error("stream stopped by peer"));
  auto sent = send(broken, frames::Ping{1});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "stream stopped by peer");

  MemoryStream stream(io.get_executor());
  // The byte 0xFF is not valid UTF-8, so the frame cannot be encoded as JSON; the error must arise
  // before the stream is touched.
  auto bad = send(stream, frames::ProbeReport{1, false, "\xff"});
  ASSERT_FALSE(bad.has_value());
  ASSERT_NE(bad.error().as<ProtocolError>(), nullptr);
  EXPECT_EQ(bad.error().as<ProtocolError>()->kind(), ProtocolError::Kind::Json);
  EXPECT_EQ(stream.operations(), 0u);  // nothing reached the stream
}

}  // namespace
}  // namespace velmora::protocol
