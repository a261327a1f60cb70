// The endpoint's UDP socket over loopback: what one send of a run of packets becomes at the
// receiver, on whichever datagram path this build has.
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "datagram_socket.hpp"

namespace velmora::quic::detail {
namespace {

using Packet = std::vector<std::uint8_t>;

// `size` bytes counting up from `first`, so that every packet's content is its own.
Packet packet_of(std::size_t size, std::uint8_t first) {
  Packet p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(first + i);
  return p;
}

TEST(DatagramSocketTest, ARunOfPacketsArrivesAsThePacketsThatWereSent) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;  // the run: equal packets, the last may be shorter
    std::vector<std::size_t> expected;
  };
  const std::vector<Case> cases{
      {"one packet", {1200}, {1200}},
      {"equal packets and a short tail", {1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 500},
       {1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 500}},
      {"a run of 48 full packets, as a bulk transfer sends", std::vector<std::size_t>(48, 1350),
       std::vector<std::size_t>(48, 1350)},
      // Larger than any QUIC packet we accept: dropped, and only it.
      {"an oversized datagram", {3000}, {}},
  };
  asio::io_context io;
  const asio::ip::udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto sender = DatagramSocket::open(io.get_executor(), loopback);
  auto receiver = DatagramSocket::open(io.get_executor(), loopback);
  ASSERT_TRUE(sender && receiver);
  auto to = (*receiver)->local_endpoint();
  const ngtcp2_addr to_addr{to.data(), static_cast<ngtcp2_socklen>(to.size())};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Packet run;
    std::vector<Packet> sent;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      sent.push_back(packet_of(c.sizes[i], static_cast<std::uint8_t>(i)));
      run.insert(run.end(), sent.back().begin(), sent.back().end());
    }
    ASSERT_EQ((*sender)->send(to_addr, run, c.sizes.front()), run.size());
    // A marker after the run shows that everything before it has been received.
    const Packet marker = packet_of(7, 0xA0);
    ASSERT_EQ((*sender)->send(to_addr, marker, marker.size()), marker.size());

    std::vector<Packet> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((got.empty() || got.back() != marker) && std::chrono::steady_clock::now() < deadline) {
      (*receiver)->receive_waiting(64, [&](std::span<std::uint8_t> p, const ngtcp2_addr&) { got.emplace_back(p.begin(), p.end()); });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.back(), marker);
    got.pop_back();
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], sent[i]) << "packet " << i;
    }
  }
}

}  // namespace
}  // namespace velmora::quic::detail
