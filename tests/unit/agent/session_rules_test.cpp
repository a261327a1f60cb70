// The session's decisions that need no network: whether a tunnel_sync changes the table, how it is
// applied, the reconnect delays and the round trip of a pong.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "java_tunnel.hpp"
#include "lib/session/reconnect_backoff.hpp"
#include "lib/session/tunnel_sync.hpp"
#include "velmora/base/wall_clock.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
using protocol::AgentTunnelAssignment;
using protocol::GameProtocol;

using test::java_tunnel;

// The table always holds tunnels 1 and 2, and each changing case departs from it in one respect,
// so a comparison that skips that respect fails under the case's own name.
TEST(TunnelSyncChange, ComparesCountIdsAndAllFields) {
  struct Case {
    const char* name;
    // Ids ascend in every case; putting an unsorted list in order is covered by the apply test
    // below.
    std::vector<AgentTunnelAssignment> sorted;
    bool changes;
  };
  // This and the next three variants keep id 2 and alter one field, so count and ids still match
  // and only that field can make the result true.
  auto other_protocol = java_tunnel(2);
  other_protocol.protocol = GameProtocol::MinecraftBedrock;
  auto other_host = java_tunnel(2);
  other_host.public_host = "other.example.net";
  auto other_public_port = java_tunnel(2);
  other_public_port.public_port = 25566;
  auto proxy = java_tunnel(2);
  proxy.proxy_protocol_v2 = true;
  const std::vector<Case> cases{
      {"identical", {java_tunnel(1), java_tunnel(2)}, false},
      {"one removed", {java_tunnel(1)}, true},
      {"one added", {java_tunnel(1), java_tunnel(2), java_tunnel(3)}, true},
      {"same count, other id", {java_tunnel(1), java_tunnel(3)}, true},
      {"local port", {java_tunnel(1), java_tunnel(2, 25600)}, true},
      {"protocol", {java_tunnel(1), other_protocol}, true},
      {"public host", {java_tunnel(1), other_host}, true},
      {"public port", {java_tunnel(1), other_public_port}, true},
      {"proxy setting", {java_tunnel(1), proxy}, true},
      {"empty list", {}, true},
  };
  for (const auto& c : cases) {
    TunnelTable table;
    table.insert_or_assign(1, java_tunnel(1));
    table.insert_or_assign(2, java_tunnel(2));
    EXPECT_EQ(tunnel_sync_changes_table(table, c.sorted), c.changes) << c.name;
  }
  // Empty against empty is no change, while the "empty list" case above is one because its table
  // holds two tunnels.
  TunnelTable empty;
  EXPECT_FALSE(tunnel_sync_changes_table(empty, {}));
}

// Captures the log lines of one test.
struct LogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
  LogCapture() {
    // The filter drops levels below info, so debug output cannot upset the exact line counts the
    // test expects. The sink captures this, which ties it to the object's lifetime.
    log::install([](log::Level level, std::string_view) { return level >= log::Level::info; },
                 [this](const log::Event& e) {
                   std::lock_guard lock(mutex);
                   // Target and message are joined by one space, so a check on a line covers both.
                   lines.push_back(std::string(e.target) + " " + log::render_message(e));
                 });
  }
  ~LogCapture() {
    // Replaces the sink that points at this object, so that logging after the test cannot reach
    // destroyed members.
    log::install([](log::Level, std::string_view) { return false; }, [](const log::Event&) {});
  }
};

TEST(TunnelSyncApply, ReplacesTheTableAndPublishesOnlyChanges) {
  LogCapture capture;
  // The status starts with the same two tunnels as the table, so both sides agree before the first
  // sync.
  auto [sender, receiver] = make_session_status_channel(
      SessionStatus{connection_state::Connected{"node-1"}, {java_tunnel(1), java_tunnel(2)}});
  TunnelTable table;
  table.insert_or_assign(1, java_tunnel(1));
  table.insert_or_assign(2, java_tunnel(2));
  const auto local = asio::ip::make_address("127.0.0.1");

  // The same tunnels, unsorted: no line, no write to the status.
  apply_tunnel_sync(table, {java_tunnel(2), java_tunnel(1)}, local, sender);
  EXPECT_TRUE(capture.lines.empty());
  auto before = receiver.snapshot();

  // 3 replaces 2, unsorted on the wire.
  apply_tunnel_sync(table, {java_tunnel(3), java_tunnel(1, 25570)}, local, sender);
  // One heading plus one line per tunnel. ASSERT stops the test here, before the indexing below
  // could run past the end.
  ASSERT_EQ(capture.lines.size(), 3u);
  EXPECT_EQ(capture.lines[0], "velmora_agent Tunnel settings updated");
  // Lines follow id order, not wire order: tunnel 1 with its new port 25570 comes first, then
  // tunnel 3 on 25565, although 3 was sent first.
  EXPECT_EQ(capture.lines[1], "velmora_agent::tunnels   Java     play.example.net -> 127.0.0.1:25570");
  EXPECT_EQ(capture.lines[2], "velmora_agent::tunnels   Java     play.example.net -> 127.0.0.1:25565");
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.contains(2));
  EXPECT_EQ(table.get(1)->local_port, 25570);
  auto after = receiver.snapshot();
  EXPECT_EQ(after.state, before.state);  // the state is left alone
  // The published list is sorted by id too; the vector comparison would fail on wire order.
  EXPECT_EQ(after.tunnels, (std::vector<AgentTunnelAssignment>{java_tunnel(1, 25570), java_tunnel(3)}));

  // Everything removed.
  capture.lines.clear();
  // An empty list is a valid sync that removes every tunnel, and a single placeholder line stands
  // in for the per-tunnel lines.
  apply_tunnel_sync(table, {}, local, sender);
  EXPECT_EQ(capture.lines, (std::vector<std::string>{"velmora_agent Tunnel settings updated",
                                                     "velmora_agent::tunnels No tunnels configured"}));
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(receiver.snapshot().tunnels.empty());
}

TEST(ReconnectBackoff, DoublesFromHalfASecondUpToFifteenSeconds) {
  // Each delay is computed from the one before. Doubling 8s would give 16s, which is capped at
  // 15s, and the repeated 15s shows that the cap holds.
  std::vector<std::chrono::milliseconds> seen{INITIAL_BACKOFF};
  while (seen.size() < 8) seen.push_back(next_backoff(seen.back()));
  EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{500ms, 1s, 2s, 4s, 8s, 15s, 15s, 15s}));
}

TEST(WallClock, RoundTripAndEpoch) {
  EXPECT_EQ(round_trip_ms(1000, 1250), 250u);
  // 1250 - 1300 would be negative; the result is held at 0 instead of wrapping to a huge unsigned
  // value.
  EXPECT_EQ(round_trip_ms(1300, 1250), 0u);  // a pong from the future
  // Times before the epoch are held at 0 in the same way.
  EXPECT_EQ(unix_time_ms(std::chrono::system_clock::time_point{} - 5s), 0u);
  EXPECT_EQ(unix_time_ms(std::chrono::system_clock::time_point{} + 1234567ms), 1234567u);
}

}  // namespace
}  // namespace velmora::agent
