// The datagram side alone: what may be queued, and where a datagram from the peer goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datagram_channel.hpp"
#include "parts_fixture.hpp"

namespace velmora::quic::detail {
namespace {

using test::Parked;

// Drives one channel by hand, with no connection or socket: the test plays the peer through
// received() and the application through queue() and the receive calls. Receives complete inside
// the call that satisfies them, so each result is read on the next line without running an event
// loop. The end state and the channel are told of the end separately, end_ first and then
// fail_all(). end_ must stay declared above channel_, whose constructor takes it.
class DatagramChannelTest : public ::testing::Test {
 protected:
  EndState end_;
  DatagramChannel channel_{4096, 4096, end_};
  const std::vector<std::uint8_t> payload_ = {1, 2, 3, 4, 5, 6};
};

TEST_F(DatagramChannelTest, QueueingChecksTheLimitAndAsksForOneFlushAtATime) {
  // No set_max_size() has been made yet, so even a small datagram is refused.
  auto refused = channel_.queue(payload_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "peer does not accept datagrams");

  channel_.set_max_size(5);
  auto large = channel_.queue(payload_);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), "datagram too large: 6 bytes (limit 5)");

  // The limit is inclusive: 6 bytes pass at 6 and failed at 5.
  channel_.set_max_size(6);
  EXPECT_EQ(channel_.queue(payload_).value(), true);
  EXPECT_EQ(channel_.queue(payload_).value(), false);  // the asked flush takes both
  channel_.flush_started();
  EXPECT_EQ(channel_.queue(payload_).value(), true);
  // Two from before flush_started() and one after: that call only lets the next queue() ask again
  // and removes nothing.
  EXPECT_EQ(channel_.outgoing().count(), 3u);

  end_.end(Error("connection gone"));
  channel_.fail_all(Error("connection gone"));
  EXPECT_EQ(channel_.outgoing().count(), 0u);
  auto late = channel_.queue(payload_);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "connection gone");
}

TEST_F(DatagramChannelTest, ADatagramGoesToTheParkedReceiveOrWaitsInTheQueue) {
  Parked<std::vector<std::uint8_t>> whole;
  channel_.receive(whole.pending);
  Parked<std::vector<std::uint8_t>> busy;
  // The second receive fails at once and leaves the first parked, which still gets the payload
  // below.
  channel_.receive(busy.pending);
  EXPECT_EQ(busy.error(), "another datagram receive is already waiting");
  channel_.received(payload_);
  ASSERT_TRUE(whole.done());
  EXPECT_EQ(*whole.get(), payload_);

  // Into a buffer: cut to its size, and the datagram's own size told.
  std::vector<std::uint8_t> small(4);
  Parked<std::size_t> into;
  channel_.receive_into(small, into.pending);
  channel_.received(payload_);
  ASSERT_TRUE(into.done());
  EXPECT_EQ(*into.get(), 6u);
  EXPECT_EQ(small, (std::vector<std::uint8_t>{1, 2, 3, 4}));

  channel_.received(payload_);
  EXPECT_EQ(channel_.incoming().count(), 1u);
  Parked<std::size_t> queued;
  // The waiting datagram leaves the queue whole, although only 4 of its 6 bytes fit.
  channel_.receive_into(small, queued.pending);
  ASSERT_TRUE(queued.done());
  EXPECT_EQ(*queued.get(), 6u);
  EXPECT_EQ(channel_.incoming().count(), 0u);
}

TEST_F(DatagramChannelTest, TheEndFailsTheParkedReceiveAndACancelledOneTakesNothing) {
  Parked<std::size_t> cancelled;
  std::vector<std::uint8_t> buffer(8, 0xee);
  channel_.receive_into(buffer, cancelled.pending);
  cancelled.pending->cancel();
  // The cancelled receive is passed over, so its buffer stays untouched and the datagram is
  // queued, not lost.
  channel_.received(payload_);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(8, 0xee));
  EXPECT_EQ(channel_.incoming().count(), 1u);

  Parked<std::vector<std::uint8_t>> queued;
  // This empties the queue, so that the next receive really parks.
  channel_.receive(queued.pending);
  ASSERT_TRUE(queued.done());
  Parked<std::vector<std::uint8_t>> parked;
  channel_.receive(parked.pending);
  end_.end(Error("connection gone"));
  channel_.fail_all(Error("connection gone"));
  EXPECT_EQ(parked.error(), "connection gone");
}

}  // namespace
}  // namespace velmora::quic::detail
