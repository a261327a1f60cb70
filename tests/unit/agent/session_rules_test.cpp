// The session's decisions that need no network: whether a tunnel_sync changes the table, how it is
// applied, the reconnect delays and the round trip of a pong.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "java_tunnel.hpp"
#include "support/log_capture.hpp"
#include "config/reconnect_backoff.hpp"
#include "session/tunnel_sync.hpp"
#include "velmora/base/wall_clock.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
using protocol::AgentTunnelAssignment;
using protocol::GameProtocol;

using test::java_tunnel;

// The log lines of one test at INFO and above: level, target and the rendered message.
struct LogCapture {
  test::LogCapture capture;
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
      if (e.level >= log::Level::info) {
        out.push_back(std::string(log::level_name(e.level)) + " " + e.target + " " + e.rendered);
      }
    }
    return out;
  }
  void clear() { capture.clear(); }
  std::size_t count_starting(std::string_view prefix) const {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
};

// One connection's table, list state and status channel, starting from the tunnels `first`.
struct Assigned {
  explicit Assigned(std::vector<AgentTunnelAssignment> first, std::optional<LocalPortList> ports = std::nullopt)
      : channel(make_session_status_channel(SessionStatus{connection_state::Connected{"node-1"}, {}})),
        state{.local_host = asio::ip::make_address("127.0.0.1"), .local_ports = std::move(ports),
              .figures = channel.first.figures()} {
    assign_tunnels(table, first, state);
  }
  void sync(std::vector<AgentTunnelAssignment> tunnels) { apply_tunnel_sync(table, std::move(tunnels), channel.first, state); }
  LocalServerState server_state(std::uint32_t id) { return state.figures->tunnel(id)->local_server.load(); }

  std::pair<SessionStatusSender, SessionStatusReceiver> channel;
  TunnelTable table;
  TunnelListState state;
};

TEST(TunnelSyncChange, ComparesCountIdsAndAllFields) {
  struct Case {
    const char* name;
    std::vector<AgentTunnelAssignment> sorted;
    bool changes;
  };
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
    LogCapture capture;
    Assigned assigned({java_tunnel(1), java_tunnel(2)});
    const auto version_before = assigned.channel.second.snapshot();
    capture.clear();
    assigned.sync(c.sorted);
    EXPECT_EQ(capture.count_starting("INFO velmora_agent Tunnel settings updated"), c.changes ? 1u : 0u) << c.name;
    EXPECT_EQ(assigned.channel.second.snapshot().tunnels, c.changes ? c.sorted : version_before.tunnels) << c.name;
    EXPECT_EQ(assigned.table.size(), c.sorted.size()) << c.name;
  }
}

TEST(TunnelSyncApply, ReplacesTheTableAndPublishesOnlyChanges) {
  LogCapture capture;
  Assigned assigned({java_tunnel(1), java_tunnel(2)});
  auto& [sender, receiver] = assigned.channel;
  auto& table = assigned.table;
  sender.replace(SessionStatus{connection_state::Connected{"node-1"}, {java_tunnel(1), java_tunnel(2)}});
  capture.clear();

  // The same tunnels, unsorted: no line, no write to the status.
  assigned.sync({java_tunnel(2), java_tunnel(1)});
  EXPECT_TRUE(capture.lines().empty());
  auto before = receiver.snapshot();

  // 3 replaces 2, unsorted on the wire; 1 moves to another local port.
  assigned.sync({java_tunnel(3), java_tunnel(1, 25570)});
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                               "INFO velmora_agent Tunnel settings updated",
                               "INFO velmora_agent::tunnels   Java     play.example.net -> 127.0.0.1:25570",
                               "INFO velmora_agent::tunnels   Java     play.example.net -> 127.0.0.1:25565",
                               "WARN velmora_agent Tunnel 1 (play.example.net) now goes to local port 25570 instead of 25565",
                           }));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.contains(2));
  EXPECT_EQ(table.get(1)->local_port, 25570);
  auto after = receiver.snapshot();
  EXPECT_EQ(after.state, before.state);  // the state is left alone
  EXPECT_EQ(after.tunnels, (std::vector<AgentTunnelAssignment>{java_tunnel(1, 25570), java_tunnel(3)}));

  // Everything removed.
  capture.clear();
  assigned.sync({});
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"INFO velmora_agent Tunnel settings updated",
                                                     "INFO velmora_agent::tunnels No tunnels configured"}));
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(receiver.snapshot().tunnels.empty());
}

TEST(TunnelSyncApply, PortsOutsideTheLocalPortListAreNeitherRelayedNorProbedAndSaidOncePerTunnelAndPort) {
  LogCapture capture;
  Assigned assigned({java_tunnel(1, 25565), java_tunnel(2, 22)}, *LocalPortList::parse("25565,19132-19133"));
  // Listed for the interface, but only the allowed tunnel is in the table the relays and probes use.
  EXPECT_TRUE(assigned.table.contains(1));
  EXPECT_FALSE(assigned.table.contains(2));
  EXPECT_EQ(assigned.server_state(2), LocalServerState::PortNotAllowed);
  EXPECT_EQ(assigned.server_state(1), LocalServerState::Unknown);
  const std::string refused_22 =
      "WARN velmora_agent Tunnel 2 (play.example.net) asks for local port 22, which --local-ports "
      "(25565,19132-19133) does not allow: its players are refused and it is not probed";
  EXPECT_EQ(capture.count_starting(refused_22), 1u);

  // The allowed tunnel moves out of the list, the refused one into it; then both back, then the
  // first out again: a move is said each time, a refusal once per tunnel and port.
  assigned.sync({java_tunnel(1, 9477), java_tunnel(2, 19133)});
  EXPECT_FALSE(assigned.table.contains(1));
  EXPECT_EQ(assigned.table.get(2)->local_port, 19133);
  EXPECT_EQ(assigned.server_state(1), LocalServerState::PortNotAllowed);
  EXPECT_EQ(assigned.server_state(2), LocalServerState::Unknown);
  EXPECT_EQ(capture.count_starting("WARN velmora_agent Tunnel 1 (play.example.net) asks for local port 9477"), 1u);
  EXPECT_EQ(capture.count_starting("WARN velmora_agent Tunnel 1 (play.example.net) now goes to local port 9477 instead of 25565"), 1u);
  EXPECT_EQ(capture.count_starting("WARN velmora_agent Tunnel 2 (play.example.net) now goes to local port 19133 instead of 22"), 1u);
  assigned.sync({java_tunnel(1, 25565), java_tunnel(2, 22)});
  assigned.sync({java_tunnel(1, 9477), java_tunnel(2, 19133)});
  EXPECT_EQ(capture.count_starting(refused_22), 1u);
  EXPECT_EQ(capture.count_starting("WARN velmora_agent Tunnel 1 (play.example.net) asks for local port 9477"), 1u);
  EXPECT_EQ(assigned.channel.second.snapshot().tunnels,
            (std::vector<AgentTunnelAssignment>{java_tunnel(1, 9477), java_tunnel(2, 19133)}));

  // Without the option every port is relayed, the metrics port too, and only the move is said.
  LogCapture open_capture;
  Assigned open({java_tunnel(1, 25565)});
  open.sync({java_tunnel(1, 9477)});
  EXPECT_TRUE(open.table.contains(1));
  EXPECT_EQ(open_capture.count_starting("WARN velmora_agent Tunnel 1 (play.example.net) now goes to local port 9477 instead of 25565"), 1u);
  EXPECT_EQ(open_capture.count_starting("WARN velmora_agent Tunnel 1 (play.example.net) asks"), 0u);
}

// Lists of `count` tunnels from id 1, all on `port` (plus the id when `spread`).
std::vector<AgentTunnelAssignment> many_tunnels(std::uint32_t count, std::uint16_t port, bool spread) {
  std::vector<AgentTunnelAssignment> out;
  for (std::uint32_t id = 1; id <= count; ++id) {
    out.push_back(java_tunnel(id, static_cast<std::uint16_t>(spread ? port + id : port)));
  }
  return out;
}

TEST(TunnelSyncApply, LongAndRepeatedListsAreLoggedInAFewLinesWhateverTheirLength) {
  LogCapture capture;
  constexpr std::uint32_t COUNT = 8000;
  const auto a = many_tunnels(COUNT, 20000, true);
  const auto b = many_tunnels(COUNT, 40000, true);
  Assigned assigned(a, *LocalPortList::parse("20001-28000"));
  // The first list: its count, the first rows and how many more.
  EXPECT_EQ(capture.lines().size(), 1 + TUNNEL_LISTING_ROWS + 1);
  EXPECT_EQ(capture.lines().front(), "INFO velmora_agent::tunnels 8000 tunnels, the first 20 of them:");
  EXPECT_EQ(capture.lines().back(),
            "INFO velmora_agent::tunnels   ... and 7980 more (the interface and `status` show them all)");

  // A new list moving every tunnel outside the allowed ports: the update, the listing, the first
  // moves and refusals and how many more of each.
  capture.clear();
  assigned.sync(b);
  EXPECT_EQ(capture.lines().size(), 1 + (1 + TUNNEL_LISTING_ROWS + 1) + (TUNNEL_LISTING_ROWS + 1) * 2);
  EXPECT_EQ(capture.count_starting("WARN velmora_agent ... and 7980 more tunnels now go to another local port"), 1u);
  EXPECT_EQ(capture.count_starting("WARN velmora_agent ... and 7980 more tunnels ask for local ports"), 1u);
  EXPECT_TRUE(assigned.table.empty());

  // Switching back and forth: one line per list, and nothing for a list sent twice.
  capture.clear();
  for (int i = 0; i < 40; ++i) assigned.sync(i % 2 == 0 ? a : b);
  assigned.sync(b);
  EXPECT_EQ(capture.lines().size(), 40u);
  EXPECT_EQ(capture.lines().front(),
            "WARN velmora_agent Tunnel settings updated: the same 8000 tunnels as an earlier list, 8000 of them on "
            "another local port than just before");
  EXPECT_EQ(assigned.table.size(), 0u);
  EXPECT_EQ(assigned.channel.second.snapshot().tunnels, b);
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
