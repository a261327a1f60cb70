// A stream's receive half alone: what completes a parked read, and the credit it gives back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "close_error.hpp"
#include "parts_fixture.hpp"

namespace velmora::quic::detail {
namespace {

using test::Consumed;
using test::Parked;
using RecvHalfTest = test::PartsTest;

// Each case parks one read on an empty stream, then fires a single event. Nothing runs between the
// event and the check, so the event's own call has to complete the read.
TEST_F(RecvHalfTest, AParkedReadCompletesOnWhatEndsItsWait) {
  // An empty `error` means the read succeeds and `bytes` is compared; with an error set, `bytes`
  // is not looked at. `credit` is checked either way. The end alone is a success of 0 bytes, which
  // is how a reader tells it from a failure.
  struct Case {
    std::string what;
    std::function<void(StreamState&, EndState&)> event;
    std::size_t bytes;    // what the read gives
    std::string error;    // or its error
    std::size_t credit;   // credit given back
  };
  const auto data = bytes(5, 1);
  const std::vector<Case> cases = {
      {"data", [&](StreamState& s, EndState&) { s.recv.receive(data, false); }, 5, "", 5},
      {"data with the end", [&](StreamState& s, EndState&) { s.recv.receive(data, true); }, 5, "", 5},
      {"the end alone", [](StreamState& s, EndState&) { s.recv.receive({}, true); }, 0, "", 0},
      {"a reset", [](StreamState& s, EndState&) { s.recv.reset_by_peer(7); }, 0, "stream reset by peer (code 7)", 0},
      {"our stop", [](StreamState& s, EndState&) { (void)s.recv.stop(); }, 0, "stream reading was stopped", 0},
      {"the stream's close", [](StreamState& s, EndState&) { s.recv.transport_closed(); }, 0, "stream closed", 0},
      {"the connection's end",
       [](StreamState& s, EndState& end) {
         // The reason goes into the shared EndState before pump(), so that the pumped half finds
         // it and the parked read fails with that text.
         end.end(Error("connection gone"));
         s.recv.pump();
       },
       0, "connection gone", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each case: one case ends its EndState, which must not reach the next, and the
    // credit has to count from zero.
    EndState end;
    test::RecordingFlow flow;
    auto s = std::make_shared<StreamState>(4, pool_, end, flow, flow);
    // Larger than the 5 bytes that arrive, so a read that completes shows it does not wait for a
    // full buffer.
    std::vector<std::uint8_t> buffer(16);
    auto read = start_read(s, buffer);
    ASSERT_FALSE(read.done());
    c.event(*s, end);
    ASSERT_TRUE(read.done());
    EXPECT_EQ(read.error(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(*read.get(), c.bytes);
      EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + c.bytes),
                std::vector<std::uint8_t>(data.begin(), data.begin() + c.bytes));
    }
    EXPECT_EQ(flow.credit(), c.credit);
    // The reader's place is free again, whether the read succeeded or failed.
    EXPECT_FALSE(s->recv.has_reader());
  }
}

TEST_F(RecvHalfTest, CreditGoesBackAsTheApplicationReadsNotAsBytesArrive) {
  auto s = make_stream(0);
  s->recv.receive(bytes(100), false);
  EXPECT_TRUE(flow_.consumed_calls.empty());  // buffered, not read

  std::vector<std::uint8_t> buffer(40);
  auto first = start_read(s, buffer);
  ASSERT_TRUE(first.done());
  EXPECT_EQ(*first.get(), 40u);
  EXPECT_EQ(buffer, bytes(40));
  // Stream id, whether the stream's own window moves too, and the bytes read: 40 of the 100,
  // leaving 60 buffered without credit.
  EXPECT_EQ(flow_.consumed_calls, (std::vector<Consumed>{{0, true, 40}}));

  // A parked reader takes what fits straight from the packet; the rest waits for the next read.
  auto t = make_stream(4);
  // 25 bytes arrive for a reader with room for 10: it gets 10, the other 15 are buffered, and
  // credit is given for the 10 alone.
  std::vector<std::uint8_t> small(10);
  auto direct = start_read(t, small);
  t->recv.receive(bytes(25, 50), false);
  ASSERT_TRUE(direct.done());
  EXPECT_EQ(*direct.get(), 10u);
  EXPECT_EQ(small, bytes(10, 50));
  EXPECT_EQ(t->recv.buffered(), 15u);
  EXPECT_EQ(flow_.consumed_calls.back(), (Consumed{4, true, 10}));

  // Once the transport forgot the stream only the connection's window moves.
  s->recv.transport_closed();
  // The transport's close fails a parked read, but bytes buffered before it can still be read: the
  // 60 left over come out although the buffer has room for 100.
  std::vector<std::uint8_t> big(100);
  auto rest = start_read(s, big);
  ASSERT_TRUE(rest.done());
  EXPECT_EQ(*rest.get(), 60u);
  EXPECT_EQ(flow_.consumed_calls.back(), (Consumed{0, false, 60}));
  EXPECT_EQ(flow_.discarded_bytes, 0u);
}

TEST_F(RecvHalfTest, StoppingOrAResetDropsWhatWasNotReadAndWhatStillComes) {
  struct Case {
    std::string what;
    bool fin_first;          // the peer's FIN was in before
    bool reset;              // the peer resets instead of our stop
    // After the peer's FIN there is nothing more to ask it to hold back, so only the stop without
    // a FIN expects true.
    bool ask_peer;           // our stop has to ask the peer to stop
  };
  const std::vector<Case> cases = {
      {"our stop", false, false, true},
      {"our stop after the peer's FIN", true, false, false},
      {"the peer's reset", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::RecordingFlow flow;
    auto s = std::make_shared<StreamState>(0, pool_, end_, flow, flow);
    s->recv.receive(bytes(30), c.fin_first);
    if (c.reset) {
      s->recv.reset_by_peer(1);
    } else {
      // `now` is true just for the call that really stops the half, so a caller can act on it
      // once.
      const auto stopped = s->recv.stop();
      EXPECT_TRUE(stopped.now);
      EXPECT_EQ(stopped.ask_peer, c.ask_peer);
      EXPECT_FALSE(s->recv.stop().now);  // once
    }
    // Dropped bytes are reported as discarded and not as consumed: 30 buffered ones, then 8 late
    // ones make 38, while the credit stays 0.
    EXPECT_EQ(flow.discarded_bytes, 30u);
    EXPECT_EQ(s->recv.buffered(), 0u);
    s->recv.receive(bytes(8), false);  // in flight before the peer heard
    EXPECT_EQ(flow.discarded_bytes, 38u);
    EXPECT_EQ(s->recv.buffered(), 0u);
    EXPECT_EQ(flow.credit(), 0u);
  }
}

// Reading the end finishes the half. In the FIN case above 30 bytes were still unread, so there
// the stop did count.
TEST_F(RecvHalfTest, AStopAfterTheEndWasReadDoesNothing) {
  auto s = make_stream(0);
  s->recv.receive({}, true);
  std::vector<std::uint8_t> buffer(4);
  auto read = start_read(s, buffer);
  ASSERT_TRUE(read.done());
  EXPECT_EQ(*read.get(), 0u);
  EXPECT_FALSE(s->recv.stop().now);
}

TEST_F(RecvHalfTest, OneReadAtATimeAndACancelledOneLeavesTheDataForTheNext) {
  auto s = make_stream(0);
  // The 0xee filling shows up any byte written into the buffer after its read was cancelled.
  std::vector<std::uint8_t> first_buffer(8, 0xee);
  auto first = start_read(s, first_buffer);
  std::vector<std::uint8_t> other(8);
  auto second = start_read(s, other);
  EXPECT_EQ(second.error(), "another read is already waiting");
  EXPECT_FALSE(first.done());

  // Cancelling completes the read and detaches its buffer, so the 3 bytes that follow find no
  // reader: they stay buffered and earn no credit until the third read takes them.
  first.pending->cancel();
  EXPECT_EQ(first.error(), cancelled_error().message());
  s->recv.receive(bytes(3, 9), false);
  EXPECT_EQ(first_buffer, std::vector<std::uint8_t>(8, 0xee));  // not written after the cancel
  EXPECT_EQ(s->recv.buffered(), 3u);
  EXPECT_TRUE(flow_.consumed_calls.empty());

  auto third = start_read(s, other);
  ASSERT_TRUE(third.done());
  EXPECT_EQ(*third.get(), 3u);
}

}  // namespace
}  // namespace velmora::quic::detail
