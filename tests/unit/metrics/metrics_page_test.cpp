// The metrics page, the endpoint's answers and the `status` report, without a network: the page is
// rendered from a snapshot, read back with our reader, and turned into the report.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "session/session_status.hpp"
#include "version/version.hpp"
#include "metrics/agent_metrics.hpp"
#include "metrics/exposition.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "metrics/status_report.hpp"
#include "support/run_awaitable.hpp"
#include "velmora/base/text_file.hpp"

namespace velmora::agent::metrics {
namespace {

using namespace std::chrono_literals;
using protocol::AgentTunnelAssignment;
using protocol::GameProtocol;

// Follows the agent's state from a snapshot to a metrics page, back through the exposition reader
// into samples, and on to the status report. Reading the page back instead of comparing its text
// lets most tests ask for a value by name and labels. A shared snapshot of a connected agent is
// the starting point, and tests change only what they are about before rendering. Further tests
// hold the page to its list of families, compare that list with the README, and check the HTTP
// answers, whose readiness follows the session status channel.
const Sample* find(const std::vector<Sample>& samples, std::string_view name,
                   std::vector<std::pair<std::string, std::string>> labels = {}) {
  for (const auto& s : samples) {
    bool all = s.name == name;
    for (const auto& [k, v] : labels) all = all && s.label(k) == v;
    if (all) return &s;
  }
  return nullptr;
}

// A connected agent with a Java tunnel that has traffic and a Bedrock tunnel not probed yet.
MetricsSnapshot connected_snapshot(std::chrono::system_clock::time_point since) {
  MetricsSnapshot snapshot;
  // The first port is the local server's and the second the public one. They are equal here, while
  // the Bedrock tunnel below has 19132 locally and 19140 in public, which shows up any mix-up of
  // the two.
  const AgentTunnelAssignment java{7, GameProtocol::MinecraftJava, 25565, "play.example.net", 25565, false};
  const AgentTunnelAssignment bedrock{9, GameProtocol::MinecraftBedrock, 19132, "pe.example.net", 19140, false};
  snapshot.status = SessionStatus{connection_state::Connected{"edge-fra-1"}, {java, bedrock}};
  snapshot.edge.connected = true;
  snapshot.edge.edge_addr = "127.0.0.1:7000";
  snapshot.edge.since = since;
  snapshot.edge.reconnects = 2;
  // Losses of earlier connections are kept apart from the current connection's packets_lost: 5
  // here and 3 below give the 8 the page must show.
  snapshot.edge.packets_lost_before = 5;
  snapshot.edge.local_host = asio::ip::make_address("127.0.0.1");
  auto java_counters = std::make_shared<TunnelCounters>();
  java_counters->tcp_players = 3;
  java_counters->bytes_to_local = 1500;
  java_counters->bytes_to_edge = 2'500'000;
  java_counters->local_server = LocalServerState::Up;
  // local_server is left as it is by default, which stands for a server not probed yet.
  auto bedrock_counters = std::make_shared<TunnelCounters>();
  bedrock_counters->udp_flows = 1;
  bedrock_counters->datagrams_to_local = 4;
  bedrock_counters->datagrams_to_edge = 2;
  snapshot.tunnels = {{java, java_counters}, {bedrock, bedrock_counters}};
  snapshot.connection = quic::ConnectionStats{};
  // Kept in microseconds but published in seconds: 12500 becomes 0.0125.
  snapshot.connection->smoothed_rtt_us = 12'500;
  snapshot.connection->packets_lost = 3;
  return snapshot;
}

TEST(MetricsPage, HoldsEveryFigureOfAConnectedAgent) {
  const auto page = render_metrics(connected_snapshot(std::chrono::system_clock::now()));
  const auto samples = read_exposition(page);
  ASSERT_TRUE(samples) << page;

  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> labels;
    double value;
  };
  const Case cases[] = {
      {names::AGENT_INFO, {{"version", std::string(AGENT_VERSION)}}, 1},
      {names::EDGE_CONNECTED, {}, 1},
      {names::EDGE_RECONNECTS, {}, 2},
      {names::EDGE_INFO, {{"node_id", "edge-fra-1"}, {"address", "127.0.0.1:7000"}}, 1},
      {names::QUIC_RTT, {}, 0.0125},
      {names::QUIC_PACKETS_LOST, {}, 8},  // earlier connections' and the current one's
      {names::TUNNEL_PLAYERS, {{"tunnel_id", "7"}, {"protocol", "minecraft_java"}}, 3},
      {names::TUNNEL_PLAYERS, {{"tunnel_id", "9"}, {"protocol", "minecraft_bedrock"}}, 1},
      {names::TUNNEL_BYTES, {{"tunnel_id", "7"}, {"direction", "to_local"}}, 1500},
      {names::TUNNEL_BYTES, {{"tunnel_id", "7"}, {"direction", "to_edge"}}, 2'500'000},
      {names::TUNNEL_DATAGRAMS, {{"tunnel_id", "9"}, {"direction", "to_local"}}, 4},
      {names::TUNNEL_DATAGRAMS, {{"tunnel_id", "9"}, {"direction", "to_edge"}}, 2},
      {names::TUNNEL_LOCAL_UP, {{"tunnel_id", "7"}}, 1},
      {names::TUNNEL_INFO, {{"tunnel_id", "9"}, {"public_address", "pe.example.net:19140"}, {"local_address", "127.0.0.1:19132"}}, 1},
  };
  for (const auto& c : cases) {
    // Only the labels given in the row are compared, so a sample may carry more; the first one
    // that fits is taken.
    const Sample* s = find(*samples, c.name, c.labels);
    ASSERT_NE(s, nullptr) << c.name << "\n" << page;
    EXPECT_DOUBLE_EQ(s->value, c.value) << c.name;
  }
  // A tunnel not probed yet has no local_up sample rather than a made-up one.
  EXPECT_EQ(find(*samples, names::TUNNEL_LOCAL_UP, {{"tunnel_id", "9"}}), nullptr);
  // Each family is announced once, before its samples.
  EXPECT_EQ(page.find("# TYPE velmora_tunnel_bytes_total counter\n"), page.rfind("# TYPE velmora_tunnel_bytes_total"));
  // The opening brace makes the second search hit a sample line, since the announcing lines have
  // none after the name.
  EXPECT_LT(page.find("# TYPE velmora_tunnel_bytes_total"), page.find("velmora_tunnel_bytes_total{"));
}

TEST(MetricsPage, DisconnectedAgentShowsNoEdgeOrPath) {
  auto snapshot = connected_snapshot(std::chrono::system_clock::now());
  snapshot.status.state = connection_state::Reconnecting{};
  snapshot.edge.connected = false;
  // Without a current connection there is no round-trip time to show, and only the 5 packets lost
  // earlier remain in the total below.
  snapshot.connection.reset();
  const auto samples = read_exposition(render_metrics(snapshot));
  ASSERT_TRUE(samples);
  EXPECT_EQ(find(*samples, names::EDGE_CONNECTED)->value, 0);
  // The sample is left out altogether, as there is no edge to name, whereas the connected flag
  // stays on the page with the value 0.
  EXPECT_EQ(find(*samples, names::EDGE_INFO), nullptr);
  EXPECT_EQ(find(*samples, names::QUIC_RTT), nullptr);
  EXPECT_EQ(find(*samples, names::QUIC_PACKETS_LOST)->value, 5);
  EXPECT_EQ(find(*samples, names::EDGE_STATE, {{"state", "reconnecting"}})->value, 1);
  // Each state has a sample of its own, so the states that do not apply must be present with 0.
  EXPECT_EQ(find(*samples, names::EDGE_STATE, {{"state", "connected"}})->value, 0);
}

TEST(MetricsPage, TextsFromTheEdgeCannotBreakALineOrALabel) {
  auto snapshot = connected_snapshot(std::chrono::system_clock::now());
  // The quote and brace would close the label, the newline would begin a forged sample line, and
  // the final backslash would swallow the closing quote.
  const std::string hostile = "evil\"} 1\nvelmora_edge_connected 0\\";
  snapshot.status.state = connection_state::Connected{hostile};
  snapshot.tunnels[0].tunnel.public_host = hostile;
  const auto page = render_metrics(snapshot);
  const auto samples = read_exposition(page);
  ASSERT_TRUE(samples) << page;
  // Getting exactly the same text back shows that it was escaped and not cut or altered.
  EXPECT_EQ(find(*samples, names::EDGE_INFO)->label("node_id"), hostile);
  // No port is added, as 25565 is the default for Java; the label is therefore the bare host.
  EXPECT_EQ(find(*samples, names::TUNNEL_INFO, {{"tunnel_id", "7"}})->label("public_address"), hostile);
  std::size_t connected_lines = 0;
  for (const auto& s : *samples) connected_lines += s.name == names::EDGE_CONNECTED;
  // The forged "velmora_edge_connected 0" must not have become a second sample.
  EXPECT_EQ(connected_lines, 1u);
}

// Every family of a full page is announced with its type and help, and each of its samples carries
// exactly the family's labels: a sample function that gives fewer label values than its family names
// would otherwise write lines that no reader of the page finds.
TEST(MetricsPage, EverySampleHasItsFamilysLabels) {
  auto snapshot = connected_snapshot(std::chrono::system_clock::now());
  // Marks the Bedrock tunnel as probed, so that its local_up sample is checked for labels too.
  std::const_pointer_cast<TunnelCounters>(snapshot.tunnels[1].counters)->local_server = LocalServerState::Down;
  const auto page = render_metrics(snapshot);
  const auto samples = read_exposition(page);
  ASSERT_TRUE(samples) << page;
  for (const auto& family : metric_families()) {
    // The help and type lines are searched for as one block, so they must be adjacent and in this
    // order.
    const auto announced = fmt::format("# HELP {} {}\n# TYPE {} {}\n", family.name, family.help, family.name, type_text(family.type));
    EXPECT_NE(page.find(announced), std::string::npos) << family.name << "\n" << page;
    // Compared as sets, so the order of the labels does not matter, but a missing or extra one
    // does.
    std::set<std::string> names(family.labels().begin(), family.labels().end());
    std::size_t seen = 0;
    for (const auto& s : *samples) {
      if (s.name != family.name) continue;
      ++seen;
      std::set<std::string> keys;
      for (const auto& [key, value] : s.labels) keys.insert(key);
      EXPECT_EQ(keys, names) << family.name;
    }
    // Without this a family that never reaches the page would pass, as the inner loop would have
    // nothing to compare.
    EXPECT_GT(seen, 0u) << family.name;
  }
}

// README.md's table of metrics is the list the page is written from: same families, order, types,
// labels and help texts.
TEST(MetricsPage, ReadmeListsEveryFamily) {
  const auto readme = read_small_file(std::filesystem::path(VELMORA_SOURCE_DIR) / "README.md");
  ASSERT_TRUE(readme);
  // The table is found by its exact header and divider, so rewording a column in the README breaks
  // this test.
  const std::string head = "| Metric | Type | Labels | What it shows |\n|---|---|---|---|\n";
  const auto at = readme->find(head);
  ASSERT_NE(at, std::string::npos) << "README.md has no table of metrics";
  std::vector<std::string> rows;
  std::istringstream lines(readme->substr(at + head.size()));
  // Ends at the first line that does not begin with a bar and a space, which is where the table
  // stops.
  for (std::string line; std::getline(lines, line) && line.starts_with("| ");) rows.push_back(line);
  std::vector<std::string> expected;
  for (const auto& family : metric_families()) {
    std::string labels;
    // The comma goes in front of each label but the first.
    for (const auto& label : family.labels()) labels += fmt::format("{}`{}`", labels.empty() ? "" : ", ", label);
    expected.push_back(fmt::format("| `{}` | {} | {} | {} |", family.name, type_text(family.type),
                                   labels.empty() ? "—" : labels, family.help));
  }
  // Comparing whole lists catches a missing, extra or reordered row as well as changed wording.
  EXPECT_EQ(rows, expected);
}

TEST(ExpositionReader, RefusesWhatIsNotASampleLine) {
  // In turn: no value, braces left open, a label value without quotes, a value that is no number,
  // no metric name, a web page, and leftovers after the timestamp.
  for (std::string_view bad : {"velmora_x", "velmora_x{a=\"1\" 2", "velmora_x{a=1} 2", "velmora_x one", "{a=\"1\"} 2",
                               "<html>", "velmora_x 1 2 3x"}) {
    EXPECT_FALSE(read_exposition(std::string(bad) + "\n")) << bad;
  }
  // Comments and blank lines are skipped, a timestamp and a carriage return at the end are
  // accepted, and +Inf counts as a number.
  const auto ok = read_exposition("# HELP x y\n\nx{a=\"q\\\"\\n\\\\\"} 1.5 1700000000\r\ny +Inf\n");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  // The escaped quote, newline and backslash are turned back into single characters.
  EXPECT_EQ((*ok)[0].label("a"), "q\"\n\\");
  EXPECT_EQ((*ok)[0].value, 1.5);
}

TEST(StatusReport, ConnectedAgentWithTunnels) {
  const auto now = std::chrono::system_clock::now();
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds; the report drops the seconds and pads the
  // minutes, giving "1h 02m".
  const auto samples = read_exposition(render_metrics(connected_snapshot(now - 3725s)));
  ASSERT_TRUE(samples);
  const auto report = status_report(*samples, now);
  EXPECT_TRUE(report.connected);
  // Java's default port 25565 is left off the public address while 19140 is shown, and the columns
  // are padded to line up. Units are decimal, so 1500 bytes read 1.5 kB. The Bedrock line shows 0
  // B although datagrams were counted, since its byte counters were never set.
  EXPECT_EQ(report.text,
            "Connected to edge edge-fra-1 at 127.0.0.1:7000, up 1h 02m.\n"
            "  Java     play.example.net     -> 127.0.0.1:25565  3 players, local server up, 1.5 kB to server, 2.5 MB to players\n"
            "  Bedrock  pe.example.net:19140 -> 127.0.0.1:19132  1 player, local server not probed yet, 0 B to server, 0 B to players\n");
}

TEST(StatusReport, SaysWhyAnAgentIsNotConnected) {
  struct Case {
    ConnectionState state;
    std::string first_line;
  };
  const Case cases[] = {
      {connection_state::Connecting{}, "Not connected to an edge yet: connecting.\n"},
      {connection_state::Reconnecting{}, "Not connected to an edge: reconnecting.\n"},
      {connection_state::AccessRejected{}, "Not connected to an edge: the edge rejected the agent's token (log in again).\n"},
  };
  for (const auto& c : cases) {
    auto snapshot = connected_snapshot(std::chrono::system_clock::now());
    snapshot.status = SessionStatus{c.state, {}};
    snapshot.edge.connected = false;
    // Tunnels are held both in the status and next to their counters; both have to be empty for a
    // report without tunnels.
    snapshot.tunnels.clear();
    const auto samples = read_exposition(render_metrics(snapshot));
    ASSERT_TRUE(samples);
    const auto report = status_report(*samples, std::chrono::system_clock::now());
    EXPECT_FALSE(report.connected);
    EXPECT_EQ(report.text, c.first_line + "No tunnels assigned.\n");
  }
}

TEST(StatusReport, ControlCharactersFromThePageAreNotPrinted) {
  auto snapshot = connected_snapshot(std::chrono::system_clock::now());
  // Holds a sequence that would set a terminal's title, plus a newline that would split the
  // report's line.
  snapshot.status.state = connection_state::Connected{"node\x1b]0;owned\x07\n"};
  const auto samples = read_exposition(render_metrics(snapshot));
  ASSERT_TRUE(samples);
  const auto report = status_report(*samples, std::chrono::system_clock::now());
  EXPECT_EQ(report.text.find('\x1b'), std::string::npos);
  EXPECT_EQ(report.text.find('\x07'), std::string::npos);
  // The newline is escaped on the page, restored by the reader and must be made visible again by
  // the report, so escaping on the page alone is not enough.
  EXPECT_TRUE(report.text.starts_with("Connected to edge node\\u{1b}]0;owned\\u{7}\\n at ")) << report.text;
}

TEST(MetricsEndpoint, AnswersOnlyGetOfItsTwoPaths) {
  auto [sender, receiver] = make_session_status_channel(initial_session_status());
  // The lambda holds its own receiver on the same channel, so it sees what the sender publishes
  // later.
  auto answer = [&, receiver = receiver](std::string method, std::string path) {
    return test::run_awaitable(answer_metrics_request(http::HttpRequest{method, path, {}, {}}, receiver)).value();
  };
  EXPECT_EQ(answer("GET", "/").status, 404);
  EXPECT_EQ(answer("GET", "/metrics/").status, 404);
  // The path is judged before the method: an unknown path gives 404 even for POST, and only a
  // known one gives 405.
  EXPECT_EQ(answer("POST", "/elsewhere").status, 404);
  EXPECT_EQ(answer("POST", "/metrics").status, 405);
  EXPECT_EQ(answer("HEAD", "/ready").status, 405);

  // The initial status is not a connected one, so the agent is not ready until the sender says so.
  EXPECT_EQ(answer("GET", "/ready").status, 503);
  sender.replace(SessionStatus{connection_state::Connected{"edge-1"}, {}});
  EXPECT_EQ(answer("GET", "/ready").status, 200);
  // Readiness is not remembered: losing the connection takes it back to 503.
  sender.modify([](SessionStatus& s) { s.state = connection_state::Reconnecting{}; });
  EXPECT_EQ(answer("GET", "/ready").status, 503);

  // Asked while reconnecting, on purpose of the check: unlike /ready, the metrics page is served
  // whatever the connection state.
  const auto page = answer("GET", "/metrics");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, EXPOSITION_CONTENT_TYPE);
  EXPECT_TRUE(read_exposition(page.body));
}

}  // namespace
}  // namespace velmora::agent::metrics
