// A stream's send half alone: its buffer against the limit, the ends of the half, and what it
// hands the output.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "parts_fixture.hpp"

namespace velmora::quic::detail {
namespace {

using test::Parked;
using test::Wrote;
using SendHalfTest = test::PartsTest;

// One run of unsent bytes, filled in by unsent(). It points at the bytes and does not own them.
struct Piece {
  std::uint8_t* base;
  std::size_t len;
};

// A write completes once its last byte is queued, not once it is acknowledged. Of 250 bytes, 100
// are queued at first, 60 more after the first acknowledgement and the last 90 after the second.
TEST_F(SendHalfTest, AWriteBeyondTheLimitWaitsForAcknowledgements) {
  flow_.limit = 100;
  auto s = make_stream(8);
  const auto data = bytes(250);
  auto write = start_write(s, data);
  EXPECT_FALSE(write.done());
  EXPECT_EQ(flow_.wrote_calls, (std::vector<Wrote>{{8, 100, false}}));

  // Sent but not acknowledged still counts against the limit.
  std::array<Piece, 4> pieces{};
  std::uint64_t total = 0;
  // Starts as the opposite of what is expected, so the check below proves that unsent() sets it.
  bool fin = true;
  s->send.unsent(std::span<Piece>(pieces), total, fin);
  EXPECT_EQ(total, 100u);
  EXPECT_FALSE(fin);
  s->send.took(100, false);
  EXPECT_FALSE(s->send.has_unsent());
  s->send.pump();
  EXPECT_FALSE(write.done());
  EXPECT_EQ(flow_.wrote_calls.back(), (Wrote{8, 0, false}));

  // acked_to() takes an offset from the start of the stream, not a count. Offset 60 frees 60 bytes
  // of room; offset 160 later covers the first 100 and the 60 queued here, freeing the whole
  // limit.
  s->send.acked_to(60);
  EXPECT_EQ(flow_.wrote_calls.back(), (Wrote{8, 60, false}));
  EXPECT_FALSE(write.done());
  s->send.took(60, false);
  s->send.acked_to(160);
  EXPECT_EQ(flow_.wrote_calls.back(), (Wrote{8, 90, false}));
  ASSERT_TRUE(write.done());
  EXPECT_EQ(write.error(), "");

  // What goes out is the written bytes in order, from where the transport stopped.
  s->send.unsent(std::span<Piece>(pieces), total, fin);
  // The first 160 bytes were taken by the transport, so bytes 160 to 249 remain, here in a single
  // piece.
  ASSERT_EQ(total, 90u);
  EXPECT_EQ(std::vector<std::uint8_t>(pieces[0].base, pieces[0].base + pieces[0].len),
            std::vector<std::uint8_t>(data.begin() + 160, data.end()));
}

TEST_F(SendHalfTest, BytesMayWaitForTheNextWriteOnlyWhenTheyAllFit) {
  flow_.limit = 100;
  auto s = make_stream(0);
  const auto small = bytes(40);
  auto first = start_write(s, small, WriteHint::more_follows);
  ASSERT_TRUE(first.done());
  // Only 60 of these 80 bytes fit beside the 40 held ones. The last flag turns false despite the
  // hint: bytes held back are never acknowledged, so holding them all would leave the other 20
  // waiting for room that never comes.
  const auto large = bytes(80);
  auto second = start_write(s, large, WriteHint::more_follows);
  EXPECT_FALSE(second.done());
  EXPECT_EQ(flow_.wrote_calls, (std::vector<Wrote>{{0, 40, true}, {0, 60, false}}));
}

TEST_F(SendHalfTest, TheFinIsQueuedOnceAndGoesWithTheLastBytes) {
  auto s = make_stream(4);
  const auto data = bytes(10);
  auto write = start_write(s, data);
  Parked<void> first;
  s->send.finish(first.pending);
  // A second finish succeeds too, but the output hears of the FIN only once.
  Parked<void> again;
  s->send.finish(again.pending);
  ASSERT_TRUE(first.done() && again.done());
  EXPECT_EQ(first.error(), "");
  EXPECT_EQ(again.error(), "");
  EXPECT_EQ(flow_.finished_calls, (std::vector<std::pair<std::int64_t, bool>>{{4, true}}));
  s->send.finish_unless_ended();  // the handle went: already finished
  EXPECT_EQ(flow_.finished_calls.size(), 1u);

  std::array<Piece, 4> pieces{};
  std::uint64_t total = 0;
  bool fin = false;
  s->send.unsent(std::span<Piece>(pieces), total, fin);
  EXPECT_TRUE(fin);
  // `fin` is passed as true although 6 of the 10 bytes remain. The half must not count the FIN as
  // sent until the last byte is taken, so it still wants to send.
  s->send.took(4, fin);  // the transport took only part: no FIN yet
  EXPECT_TRUE(s->send.wants_to_send());
  s->send.unsent(std::span<Piece>(pieces), total, fin);
  EXPECT_EQ(total, 6u);
  s->send.took(6, fin);
  EXPECT_FALSE(s->send.wants_to_send());

  // The FIN fixes the stream's length, so a later write is refused at once.
  auto late = start_write(s, data);
  EXPECT_EQ(late.error(), "stream already finished");
}

TEST_F(SendHalfTest, AParkedWriteFailsWithWhatEndedTheHalf) {
  struct Case {
    std::string what;
    std::function<void(StreamState&, EndState&)> event;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the peer's stop", [](StreamState& s, EndState&) { s.send.stopped_by_peer(); }, "stream stopped by peer"},
      {"our reset", [](StreamState& s, EndState&) { EXPECT_TRUE(s.send.reset()); }, "stream was reset"},
      // Closed without our FIN acknowledged or our reset: the peer stopped it.
      {"the stream's close", [](StreamState& s, EndState&) { s.send.transport_closed(); }, "stream stopped by peer"},
      {"the connection's end",
       [](StreamState& s, EndState& end) {
         end.end(Error("connection gone"));
         s.send.pump();
       },
       "connection gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EndState end;
    test::RecordingFlow flow;
    // With room for 4 of the 10 bytes, 6 are left waiting and the write is sure to be parked when
    // the event comes.
    flow.limit = 4;
    auto s = std::make_shared<StreamState>(0, pool_, end, flow, flow);
    const auto data = bytes(10);
    auto write = start_write(s, data);
    ASSERT_FALSE(write.done());
    c.event(*s, end);
    ASSERT_TRUE(write.done());
    EXPECT_EQ(write.error(), c.error);
    EXPECT_FALSE(s->send.has_writer());
    // reset() returns true only when it ends the half itself, as in the reset case's own event;
    // here the half has ended in every case.
    EXPECT_FALSE(s->send.reset());  // ended already: nothing to reset
  }
}

TEST_F(SendHalfTest, ACloseAfterTheFinWasAcknowledgedIsNoStop) {
  auto s = make_stream(0);
  Parked<void> fin;
  s->send.finish(fin.pending);
  // No data and the FIN taken. This is what sets the close apart from the one in the table above,
  // where nothing was finished and the half reports a stop by the peer.
  s->send.took(0, true);
  s->send.transport_closed();
  Parked<void> late;
  s->send.finish(late.pending);
  EXPECT_EQ(late.error(), "");  // finished, not stopped
  const auto data = bytes(1);
  EXPECT_EQ(start_write(s, data).error(), "stream already finished");
}

TEST_F(SendHalfTest, OneWriteAtATimeAndACancelledOneStopsQueueing) {
  flow_.limit = 4;
  auto s = make_stream(0);
  const auto data = bytes(10);
  auto first = start_write(s, data);
  auto second = start_write(s, data);
  EXPECT_EQ(second.error(), "another write is already waiting");
  // Finishing is refused while a write is parked: a FIN queued now would cut off the 6 bytes still
  // waiting for room.
  Parked<void> fin;
  s->send.finish(fin.pending);
  EXPECT_EQ(fin.error(), "another write is already waiting");

  first.pending->cancel();
  EXPECT_EQ(first.error(), cancelled_error().message());
  const std::size_t calls = flow_.wrote_calls.size();
  // This frees room for 4 bytes, which a write still parked would fill with another call to the
  // output.
  s->send.acked_to(4);
  EXPECT_EQ(flow_.wrote_calls.size(), calls);  // nothing more of the cancelled write
}

}  // namespace
}  // namespace velmora::quic::detail
