// The streams table alone: the accept queue, the parked opens and accepts, and when the table
// lets a stream go.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "parts_fixture.hpp"
#include "streams_map.hpp"

namespace velmora::quic::detail {
namespace {

using test::Parked;
using StreamPtr = std::shared_ptr<StreamState>;

class StreamsMapTest : public test::PartsTest {
 protected:
  StreamsMap map_{end_, flow_, flow_};
};

TEST_F(StreamsMapTest, PeerStreamsGoToWaitingAcceptsInOrderThenToTheQueue) {
  Parked<StreamPtr> first;
  map_.accept(first.pending);
  Parked<StreamPtr> cancelled;
  map_.accept(cancelled.pending);
  Parked<StreamPtr> second;
  map_.accept(second.pending);
  cancelled.pending->cancel();

  map_.arrived(map_.add(1));
  map_.arrived(map_.add(5));
  map_.arrived(map_.add(9));
  ASSERT_TRUE(first.done() && second.done());
  EXPECT_EQ((*first.get())->id, 1);
  EXPECT_EQ((*second.get())->id, 5);

  Parked<StreamPtr> later;
  map_.accept(later.pending);
  ASSERT_TRUE(later.done());
  EXPECT_EQ((*later.get())->id, 9);
}

TEST_F(StreamsMapTest, TheEndFailsEveryParkedOperationAndLaterAccepts) {
  Parked<StreamPtr> accept;
  map_.accept(accept.pending);
  Parked<StreamPtr> open;
  map_.park_opener(open.pending);
  auto s = map_.add(0);
  std::vector<std::uint8_t> buffer(4);
  auto parked_read = start_read(s, buffer);
  flow_.limit = 0;
  const auto data = bytes(4);
  auto parked_write = start_write(s, data);

  const Error error("connection gone");
  end_.end(error);
  map_.fail_all(error);
  for (const std::string& got : {accept.error(), open.error(), parked_read.error(), parked_write.error()}) {
    EXPECT_EQ(got, "connection gone");
  }
  EXPECT_FALSE(map_.has_openers());
  Parked<StreamPtr> late;
  map_.accept(late.pending);
  EXPECT_EQ(late.error(), "connection gone");
}

TEST_F(StreamsMapTest, AClosedStreamLeavesTheTableUnlessItWaitsToBeAccepted) {
  auto accepted = map_.add(1);
  auto waiting = map_.add(5);
  map_.arrived(waiting);
  auto dropped = map_.add(9);
  dropped->handle_dropped = true;
  map_.arrived(dropped);
  for (const auto& s : {accepted, waiting, dropped}) {
    s->recv.transport_closed();
    s->send.transport_closed();
    map_.transport_closed(*s);
  }
  EXPECT_EQ(map_.find(1), nullptr);  // its handle keeps it
  EXPECT_EQ(map_.find(5), waiting);  // accept still hands it out
  EXPECT_EQ(map_.find(9), nullptr);  // nobody will ask for it
  Parked<StreamPtr> accept;
  map_.accept(accept.pending);
  ASSERT_TRUE(accept.done());
  EXPECT_EQ(*accept.get(), waiting);
  Parked<StreamPtr> none;
  map_.accept(none.pending);
  EXPECT_FALSE(none.done());  // the dropped one was not queued any more
}

TEST_F(StreamsMapTest, AProbeRetriesOnlyStalledStreamsThatStillWait) {
  flow_.limit = 0;
  const auto data = bytes(4);
  std::vector<StreamPtr> streams;
  std::vector<Parked<void>> writes;
  for (std::int64_t i = 0; i < 3; ++i) {
    auto s = map_.add(i * 4);
    writes.push_back(start_write(s, data));
    s->send.block();
    map_.stalled(s);
    streams.push_back(s);
  }
  streams[1]->send.unblock();          // credit came meanwhile
  writes[2].pending->cancel();         // nobody waits any more
  std::vector<std::int64_t> retried;
  map_.probe_stalled([&](const StreamPtr& s) { retried.push_back(s->id); });
  EXPECT_EQ(retried, (std::vector<std::int64_t>{0}));
  map_.probe_stalled([&](const StreamPtr& s) { retried.push_back(s->id); });
  EXPECT_EQ(retried.size(), 1u);  // once per stall
}

}  // namespace
}  // namespace velmora::quic::detail
