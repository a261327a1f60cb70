#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "packet_transmitter.hpp"

namespace velmora::quic::detail {
namespace {

// One send the transmitter made: the packets' bytes, the segment size and the port it went to.
struct Sent {
  std::vector<std::uint8_t> bytes;
  std::size_t segment;
  std::uint16_t port;
};

// A socket that records every send and takes at most `room` bytes until it is given more.
class FakeSocket {
 public:
  PacketTransmitter::SendRun sender() {
    return [this](const ngtcp2_addr& remote, std::span<const std::uint8_t> data, std::size_t segment) {
      // Whole packets only, as a full socket refuses a segmented send's tail.
      std::size_t take = std::min(data.size(), room - room % segment);
      if (data.size() <= room) take = data.size();
      room -= take;
      if (take > 0) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(remote.addr);
        sends.push_back(Sent{{data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take)}, segment, ntohs(in->sin_port)});
      }
      return take;
    };
  }

  std::size_t room = std::numeric_limits<std::size_t>::max();
  std::vector<Sent> sends;
};

class PacketTransmitterTest : public ::testing::Test {
 protected:
  PacketTransmitterTest() : tx_(socket_.sender(), [this] { ++full_; }) {}

  // Writes a packet of `size` bytes, each byte `fill`, as the connection does.
  bool write(std::size_t size, std::uint8_t fill, std::uint16_t port = 4433) {
    const auto room = tx_.room(size);
    if (room.empty()) return false;
    std::memset(room.data(), fill, size);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ngtcp2_addr addr{reinterpret_cast<sockaddr*>(&to), sizeof(to)};
    return tx_.add(size, addr);
  }

  static std::vector<std::uint8_t> packets(std::initializer_list<std::pair<std::size_t, std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (auto [size, fill] : parts) out.insert(out.end(), size, fill);
    return out;
  }

  FakeSocket socket_;
  int full_ = 0;
  PacketTransmitter tx_;
};

TEST_F(PacketTransmitterTest, EqualPacketsLeaveAsOneRunThatAShorterPacketEnds) {
  ASSERT_TRUE(write(1200, 1));
  ASSERT_TRUE(write(1200, 2));
  EXPECT_TRUE(socket_.sends.empty()) << "a run of full packets waits for more";
  ASSERT_TRUE(write(300, 3));  // shorter: the run is complete
  ASSERT_EQ(socket_.sends.size(), 1u);
  EXPECT_EQ(socket_.sends[0].segment, 1200u);
  EXPECT_EQ(socket_.sends[0].bytes, packets({{1200, 1}, {1200, 2}, {300, 3}}));
  EXPECT_EQ(socket_.sends[0].port, 4433);

  // The next batch starts afresh with its own segment size and remote.
  ASSERT_TRUE(write(500, 4, 5555));
  ASSERT_TRUE(tx_.send_batch());
  ASSERT_EQ(socket_.sends.size(), 2u);
  EXPECT_EQ(socket_.sends[1].segment, 500u);
  EXPECT_EQ(socket_.sends[1].bytes, packets({{500, 4}}));
  EXPECT_EQ(socket_.sends[1].port, 5555);
  EXPECT_EQ(full_, 0);
}

TEST_F(PacketTransmitterTest, ALargerPacketSendsTheRunBeforeItAndStartsTheNext) {
  // A path MTU probe after ordinary packets cannot share their segment size.
  ASSERT_TRUE(write(1200, 1));
  ASSERT_TRUE(write(1200, 2));
  ASSERT_TRUE(write(1400, 9));
  ASSERT_EQ(socket_.sends.size(), 1u);
  EXPECT_EQ(socket_.sends[0].segment, 1200u);
  EXPECT_EQ(socket_.sends[0].bytes, packets({{1200, 1}, {1200, 2}}));
  ASSERT_TRUE(tx_.send_batch());
  ASSERT_EQ(socket_.sends.size(), 2u);
  EXPECT_EQ(socket_.sends[1].segment, 1400u);
  EXPECT_EQ(socket_.sends[1].bytes, packets({{1400, 9}})) << "the probe's bytes moved to the front intact";
}

TEST_F(PacketTransmitterTest, AFullBatchIsSentBeforeThePacketThatWouldNotFit) {
  const std::size_t size = 1350;
  const std::size_t per_batch = PacketTransmitter::BATCH_CAPACITY / size;
  for (std::size_t i = 0; i < per_batch; ++i) ASSERT_TRUE(write(size, static_cast<std::uint8_t>(i)));
  EXPECT_TRUE(socket_.sends.empty());
  ASSERT_TRUE(write(size, 0xEE));
  ASSERT_EQ(socket_.sends.size(), 1u);
  EXPECT_EQ(socket_.sends[0].bytes.size(), per_batch * size);
  ASSERT_TRUE(tx_.send_batch());
  ASSERT_EQ(socket_.sends.size(), 2u);
  EXPECT_EQ(socket_.sends[1].bytes, packets({{size, 0xEE}}));
}

TEST_F(PacketTransmitterTest, WhatAFullSocketRefusedLeavesFirstOnceItDrains) {
  socket_.room = 2 * 1000;
  for (std::uint8_t i = 1; i <= 5; ++i) ASSERT_TRUE(write(1000, i));
  EXPECT_FALSE(tx_.send_batch());
  EXPECT_TRUE(tx_.blocked());
  EXPECT_EQ(full_, 1);
  ASSERT_EQ(socket_.sends.size(), 1u);
  EXPECT_EQ(socket_.sends[0].bytes, packets({{1000, 1}, {1000, 2}}));

  // Still full: the refused packets stay, and the socket's owner is not told twice.
  EXPECT_FALSE(tx_.send_waiting());
  EXPECT_EQ(full_, 1);

  socket_.room = std::numeric_limits<std::size_t>::max();
  tx_.writable();
  EXPECT_FALSE(tx_.blocked());
  ASSERT_TRUE(tx_.send_waiting());
  ASSERT_EQ(socket_.sends.size(), 2u);
  EXPECT_EQ(socket_.sends[1].bytes, packets({{1000, 3}, {1000, 4}, {1000, 5}}));
  EXPECT_EQ(socket_.sends[1].segment, 1000u);

  // Afterwards a new batch starts from an empty buffer.
  ASSERT_TRUE(write(700, 6));
  ASSERT_TRUE(tx_.send_batch());
  EXPECT_EQ(socket_.sends.back().bytes, packets({{700, 6}}));
}

}  // namespace
}  // namespace velmora::quic::detail
