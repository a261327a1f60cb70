// A datagram link in memory for tests of datagram paths, with the members of a QUIC connection's
// datagram side (send_datagram, receive_datagram_into).
//
// Two ends made by `make_lossy_link_pair` are connected: each datagram one end sends is dropped, or
// delivered to the other after a delay drawn from a range, so that datagrams arrive late and out of
// order, the same way on every run with the same seed. An end can also refuse its next sends, and
// be closed. Use one thread at a time (the io_context of the test).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "velmora/base/error.hpp"

namespace velmora::test {

// How the link treats each datagram, from one seeded generator per end.
struct LinkConditions {
  std::uint32_t seed = 1;
  double loss = 0.0;                       // share of datagrams dropped, 0 to 1
  std::chrono::microseconds min_delay{0};  // delays are drawn evenly from [min_delay, max_delay];
  std::chrono::microseconds max_delay{0};  // a spread reorders datagrams sent close together
};

class LinkInbox;

class LossyLinkEnd {
 public:
  LossyLinkEnd(asio::any_io_executor executor, LinkConditions conditions, std::shared_ptr<LinkInbox> in,
               std::shared_ptr<LinkInbox> out);

  // Never waits. A dropped datagram is not reported (nor is it on a real path); fails when this end
  // was told to refuse sends or the link is closed.
  Result<void> send_datagram(std::span<const std::uint8_t> data);
  // Waits for the next datagram that arrived and copies as much as fits; gives its full length.
  // Fails with "link closed" once the link is closed and nothing is left, or when cancelled.
  asio::awaitable<Result<std::size_t>> receive_datagram_into(std::span<std::uint8_t> buffer);

  // The next `count` sends fail.
  void refuse_next_sends(std::size_t count) { refusals_ = count; }
  // Ends both directions: waiting receivers on both ends fail, later sends too.
  void close();

  // Sends the link took so far, and how many of those it dropped.
  std::size_t sent() const { return sent_; }
  std::size_t dropped() const { return dropped_; }

 private:
  asio::any_io_executor executor_;
  LinkConditions conditions_;
  std::mt19937 random_;
  std::shared_ptr<LinkInbox> in_;
  std::shared_ptr<LinkInbox> out_;
  std::size_t sent_ = 0;
  std::size_t dropped_ = 0;
  std::size_t refusals_ = 0;
};

// Two connected ends; the second end's generator is seeded with seed + 1.
std::pair<std::shared_ptr<LossyLinkEnd>, std::shared_ptr<LossyLinkEnd>> make_lossy_link_pair(
    asio::any_io_executor executor, LinkConditions conditions = {});

}  // namespace velmora::test
