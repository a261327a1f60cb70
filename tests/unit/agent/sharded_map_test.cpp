#include "velmora/base/sharded_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "tunnels/tunnel_table.hpp"

namespace velmora::agent {
namespace {

using protocol::AgentTunnelAssignment;
using protocol::GameProtocol;

TEST(ShardedMap, ShardCountIsAPowerOfTwoOfAtLeastTwo) {
  EXPECT_EQ((ShardedMap<int, int>(0).shard_count()), 2u);
  EXPECT_EQ((ShardedMap<int, int>(3).shard_count()), 4u);
  EXPECT_EQ((ShardedMap<int, int>(64).shard_count()), 64u);
  auto n = ShardedMap<int, int>{}.shard_count();
  EXPECT_GE(n, 2u);
  EXPECT_TRUE(std::has_single_bit(n));
}

TEST(ShardedMap, StoresLooksUpAndRemoves) {
  ShardedMap<std::uint32_t, std::string> map(4);
  EXPECT_TRUE(map.insert_or_assign(7, "seven"));
  EXPECT_FALSE(map.insert_or_assign(7, "SEVEN"));  // replaced, not added
  for (std::uint32_t k = 100; k < 200; ++k) map.insert_or_assign(k, std::to_string(k));
  EXPECT_EQ(map.get(7), "SEVEN");
  EXPECT_EQ(map.get(8), std::nullopt);
  EXPECT_EQ(map.size(), 101u);

  // retain sweeps every shard.
  map.retain([](std::uint32_t key, const std::string&) { return key % 2 == 0; });
  EXPECT_EQ(map.size(), 50u);
  EXPECT_FALSE(map.contains(7));
  EXPECT_EQ(map.get(150), "150");

  auto entries = map.snapshot();
  std::sort(entries.begin(), entries.end());
  ASSERT_EQ(entries.size(), 50u);
  EXPECT_EQ(entries.front(), (std::pair<std::uint32_t, std::string>{100, "100"}));
  EXPECT_EQ(entries.back(), (std::pair<std::uint32_t, std::string>{198, "198"}));

  EXPECT_TRUE(map.erase(100));
  EXPECT_FALSE(map.erase(100));
  EXPECT_EQ(map.size(), 49u);
}

TEST(TunnelTable, ReadersNeverSeeAHalfWrittenAssignment) {
  // The session rewrites every entry with a new generation while relays look tunnels up. A value a
  // reader copies out must be one whole assignment: all generation-carrying fields agree.
  auto table = make_tunnel_table();
  constexpr std::uint32_t tunnels = 64;
  constexpr int generations = 300;
  auto assignment = [](std::uint32_t id, int gen) {
    return AgentTunnelAssignment{id, gen % 2 ? GameProtocol::MinecraftBedrock : GameProtocol::MinecraftJava,
                                 static_cast<std::uint16_t>(gen), "host-" + std::to_string(gen) + ".example.net",
                                 static_cast<std::uint16_t>(gen), gen % 2 == 1};
  };
  for (std::uint32_t id = 0; id < tunnels; ++id) table->insert_or_assign(id, assignment(id, 0));

  std::atomic<bool> done{false};
  std::atomic<long> torn{0}, lookups{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::uint32_t id = static_cast<std::uint32_t>(r);
      while (!done.load(std::memory_order_relaxed)) {
        if (auto found = table->get(id % tunnels)) {
          int gen = found->local_port;
          if (*found != assignment(id % tunnels, gen)) ++torn;
        }
        table->for_each([&](std::uint32_t key, const AgentTunnelAssignment& a) {
          if (a != assignment(key, a.local_port)) ++torn;
        });
        ++lookups;
        id += 7;
      }
    });
  }
  int last_gen = 0;
  std::thread writer([&] {
    // Keep writing until the readers have really raced with the writer, however the threads are
    // scheduled on a loaded machine.
    for (int gen = 1; gen <= generations || lookups.load() < 1000; ++gen) {
      // Drop the odd ids on odd generations, as a sync that removes tunnels would.
      table->retain([&](std::uint32_t key, const AgentTunnelAssignment&) { return gen % 2 == 0 || key % 2 == 0; });
      for (std::uint32_t id = 0; id < tunnels; ++id) {
        if (gen % 2 == 0 || id % 2 == 0) table->insert_or_assign(id, assignment(id, gen));
      }
      last_gen = gen;
    }
  });
  writer.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GE(lookups.load(), 1000);
  EXPECT_EQ(table->size(), static_cast<std::size_t>(tunnels) / 2 + (last_gen % 2 == 0 ? tunnels / 2 : 0));
  EXPECT_EQ(table->get(4), assignment(4, last_gen));
}

}  // namespace
}  // namespace velmora::agent
