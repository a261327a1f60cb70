// The flow table's order of use, its cap and the cap's share of the descriptor limit.
#include "relays/udp_flow_map.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace velmora::agent {
namespace {

TEST(UdpFlowMap, PushesOutTheFlowUsedLeastRecently) {
  asio::io_context io;
  auto socket = [&] { return std::make_shared<asio::ip::udp::socket>(io); };
  auto socket_of = [](const std::optional<UdpFlow>& flow) { return flow ? flow->socket : nullptr; };
  UdpFlowMap flows(3);
  const auto a = socket(), b = socket(), c = socket(), d = socket();
  EXPECT_FALSE(flows.insert({1, 1}, {a, nullptr}));
  EXPECT_FALSE(flows.insert({1, 2}, {b, nullptr}));
  EXPECT_FALSE(flows.insert({1, 3}, {c, nullptr}));
  EXPECT_EQ(socket_of(flows.use({1, 1})), a);  // now the most recently used: {1, 2} is the oldest
  EXPECT_EQ(flows.insert({2, 1}, {d, nullptr}), b);
  EXPECT_EQ(flows.size(), 3u);
  EXPECT_FALSE(flows.contains({1, 2}));
  EXPECT_FALSE(flows.use({1, 2}));

  // The pushed-out flow's end leaves a new flow under its key alone; its own entry goes.
  const auto b2 = socket();
  EXPECT_EQ(flows.insert({1, 2}, {b2, nullptr}), c);
  flows.erase({1, 2}, b);
  EXPECT_EQ(socket_of(flows.use({1, 2})), b2);
  flows.erase({1, 2}, b2);
  EXPECT_FALSE(flows.contains({1, 2}));

  const auto left = flows.take_all();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(flows.empty());
}

TEST(UdpFlowMap, CapLeavesADescriptorReserve) {
  struct Case {
    std::uint64_t limit;
    std::size_t cap;
  };
  const Case cases[] = {
      {0, MIN_UDP_FLOWS},
      {1024, 1024 - DESCRIPTOR_RESERVE},
      {DESCRIPTOR_RESERVE + MIN_UDP_FLOWS, MIN_UDP_FLOWS},
      {MAX_UDP_FLOWS + DESCRIPTOR_RESERVE, MAX_UDP_FLOWS},
      {1'048'576, MAX_UDP_FLOWS},
      {UINT64_MAX, MAX_UDP_FLOWS},
  };
  for (const auto& c : cases) EXPECT_EQ(udp_flow_cap(c.limit), c.cap) << c.limit;
}

}  // namespace
}  // namespace velmora::agent
