#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "parts_fixture.hpp"
#include "send_scheduler.hpp"

namespace velmora::quic::detail {
namespace {

using Turn = SendScheduler::Turn;

class SendSchedulerTest : public test::PartsTest {
 protected:
  std::shared_ptr<StreamState> stream_with_data(std::int64_t id) {
    auto s = make_stream(id);
    const std::uint8_t byte = 1;
    EXPECT_TRUE(start_write(s, {&byte, 1}).done());
    return s;
  }
};

TEST_F(SendSchedulerTest, DatagramsAndStreamsTakeTurnsPacketByPacket) {
  SendScheduler scheduler;
  EXPECT_EQ(scheduler.next(false), Turn::control);
  EXPECT_EQ(scheduler.next(true), Turn::datagram);  // no stream waits

  auto s = stream_with_data(0);
  scheduler.enqueue(s);
  // With both waiting, streams go first, then each kind hands the next turn to the other.
  std::vector<Turn> turns;
  for (int i = 0; i < 4; ++i) {
    const Turn turn = scheduler.next(true);
    turns.push_back(turn);
    if (turn == Turn::datagram) {
      scheduler.datagram_went();
    } else {
      scheduler.keep_turn(scheduler.take_front());
      scheduler.stream_went();
    }
  }
  EXPECT_EQ(turns, (std::vector<Turn>{Turn::stream, Turn::datagram, Turn::stream, Turn::datagram}));
  // Without a datagram the stream goes again at once.
  EXPECT_EQ(scheduler.next(false), Turn::stream);
}

TEST_F(SendSchedulerTest, StreamsTakeTurnsInARingAndOnlyThoseThatMaySend) {
  SendScheduler scheduler;
  auto a = stream_with_data(0);
  auto b = stream_with_data(4);
  auto c = stream_with_data(8);
  auto idle = make_stream(12);  // nothing to send
  auto blocked = stream_with_data(16);
  blocked->send.block();
  auto stopped = stream_with_data(20);
  ASSERT_TRUE(stopped->send.reset());
  auto finishing = make_stream(24);
  test::Parked<void> fin;
  finishing->send.finish(fin.pending);  // no data, but the FIN still has to go
  for (const auto& s : {a, b, idle, blocked, stopped, c, finishing}) scheduler.enqueue(s);
  scheduler.enqueue(a);  // already in the ring: not twice

  std::vector<std::int64_t> order;
  for (int i = 0; i < 6; ++i) {
    auto s = scheduler.take_front();
    order.push_back(s->id);
    EXPECT_FALSE(s->send.in_send_ring);
    if (s != finishing) scheduler.enqueue(s);  // still has data: back of the ring
  }
  EXPECT_EQ(order, (std::vector<std::int64_t>{0, 4, 8, 24, 0, 4}));

  // A stream that keeps its turn goes first next.
  auto front = scheduler.take_front();
  scheduler.keep_turn(front);
  EXPECT_EQ(scheduler.take_front(), front);
}

}  // namespace
}  // namespace velmora::quic::detail
