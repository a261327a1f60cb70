// The real `velmora-agent run` against an Edge on loopback: connecting and the tunnel listing,
// refusal and back-off, revocation, tunnel updates, broken control streams, an Edge that goes away,
// shutdown, settings errors and probe reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_java_server.hpp"
#include "support/free_ports.hpp"
#include "support/process.hpp"
#include "support/test_edge.hpp"
#include "version/version.hpp"
#include "velmora/protocol/control_frame.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using protocol::AgentTunnelAssignment;
using protocol::GameProtocol;
namespace frames = protocol::frames;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* TOKEN = "s3cr3t-agent-token-7f1c";

AgentTunnelAssignment java(std::uint32_t id, std::uint16_t local_port, std::uint16_t public_port = 25565) {
  return {id, GameProtocol::MinecraftJava, local_port, "play.example.net", public_port, false};
}
AgentTunnelAssignment bedrock(std::uint32_t id, std::uint16_t local_port, std::uint16_t public_port = 19132) {
  return {id, GameProtocol::MinecraftBedrock, local_port, "pe.example.net", public_port, false};
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// An Edge that accepts our token.
TestEdgeOptions accepting(TestEdgeOptions options = {}) {
  options.token = TOKEN;
  return options;
}

// Number of authentications among the Edge's events.
std::size_t auth_count(const std::vector<EdgeEvent>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.frame && std::holds_alternative<frames::Auth>(*e.frame);
  return n;
}
std::size_t auths(const TestEdge& edge) { return auth_count(edge.events()); }

class RunSession : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("velmora-run-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  ProcessOptions options(std::vector<std::string> args) const {
    ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"HOME", home_.string()},           {"XDG_CONFIG_HOME", home_.string()},
             {"SPDLOG_LEVEL", "trace"},          {"NO_COLOR", "1"},
             {"VELMORA_CONFIG", std::nullopt},   {"VELMORA_EDGE_ADDR", std::nullopt},
             {"VELMORA_AGENT_TOKEN", std::nullopt}, {"VELMORA_CA_CERT_PEM", std::nullopt},
             {"VELMORA_EDGE_SERVER_NAME", std::nullopt}};
    return o;
  }

  // `run` against `edge`, trusting its CA.
  std::unique_ptr<Child> start_agent(const TestEdge& edge, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"run", "--edge", edge.address(), "--token", TOKEN, "--ca-cert", edge.ca_file()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(agent_binary(), options(args));
  }

  static void expect_token_hidden(const Child& agent) {
    EXPECT_THAT(agent.out(), Not(HasSubstr(TOKEN)));
    EXPECT_THAT(agent.err(), Not(HasSubstr(TOKEN)));
  }

  std::filesystem::path home_;
};

TEST_F(RunSession, ConnectsAuthenticatesAndListsTunnelsById) {
  TestEdge edge(accepting({.tunnels = {java(7, 25570), bedrock(3, 19140), java(5, 25571, 30000)}}));
  auto agent = start_agent(edge);
  const std::string connected = "Connected to edge-test-1 (" + edge.address() + ")";
  ASSERT_TRUE(agent->wait_for_output(connected, 10s)) << agent->out() << agent->err();
  ASSERT_TRUE(agent->wait_for_output("-> 127.0.0.1:25570", 5s)) << agent->out();

  const std::string out = agent->out();
  EXPECT_THAT(out, HasSubstr(" INFO Connecting to edge " + edge.address()));
  EXPECT_THAT(out, HasSubstr("DEBUG QUIC connection to " + edge.address() + " established"));
  auto first = out.find("  Bedrock  pe.example.net -> 127.0.0.1:19140");
  auto second = out.find("  Java     play.example.net:30000 -> 127.0.0.1:25571");
  auto third = out.find("  Java     play.example.net -> 127.0.0.1:25570");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  ASSERT_NE(third, std::string::npos) << out;
  EXPECT_LT(out.find(connected), first);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);

  auto auth = edge.frames_of<frames::Auth>();
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].second.token, TOKEN);
  // The bare release version: the commit of --version is for people, not for the Edge.
  EXPECT_EQ(auth[0].second.agent_version, agent::AGENT_VERSION);
  // The heartbeat starts at once, not a period later, and is answered.
  ASSERT_TRUE(edge.wait_for_frames<frames::Ping>(1, 5s));
  ASSERT_TRUE(agent->wait_for_output("heartbeat pong rtt_ms=", 5s)) << agent->out();
  expect_token_hidden(*agent);
}

TEST_F(RunSession, RefusedTokenIsRetriedWithDoublingDelay) {
  TestEdge edge(accepting({.reject_reason = "token unknown"}));
  auto agent = start_agent(edge);
  const std::string prefix =
      " WARN Could not connect to edge " + edge.address() + ": edge rejected authentication: token unknown, retrying in ";
  ASSERT_TRUE(agent->wait_for_output(prefix + "4s", 20s)) << agent->out() << agent->err();
  const std::string out = agent->out();
  std::size_t at = 0;
  for (const char* delay : {"500ms", "1s", "2s", "4s"}) {
    auto pos = out.find(prefix + delay + "\n", at);
    ASSERT_NE(pos, std::string::npos) << delay << "\n" << out;
    at = pos;
  }
  // The Edge saw the attempts at least the announced delays apart.
  auto attempts = edge.frames_of<frames::Auth>();
  ASSERT_GE(attempts.size(), 4u);
  const std::chrono::milliseconds delays[] = {500ms, 1000ms, 2000ms};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(attempts[i + 1].first - attempts[i].first, delays[i] - 50ms) << "attempt " << i + 1;
  }
  expect_token_hidden(*agent);
}

TEST_F(RunSession, RevokeEndsTheConnectionAndReconnectsAfterInitialBackoff) {
  TestEdge edge(accepting());
  auto agent = start_agent(edge);
  ASSERT_TRUE(agent->wait_for_output("Connected to edge-test-1", 10s)) << agent->out();
  edge.set_reject_reason("agent removed");  // the next attempt is refused
  auto revoked_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(edge.send(frames::Revoke{"agent removed by owner"}));

  ASSERT_TRUE(agent->wait_for_output("Disconnected from edge, reconnecting in 500ms", 5s)) << agent->out();
  ASSERT_TRUE(edge.wait_for([](const auto& ev) { return auth_count(ev) >= 2; }, 5s));
  EXPECT_GE(edge.frames_of<frames::Auth>()[1].first - revoked_at, 450ms);
  // Refused right after a connection that ended: the delay goes on doubling from 500ms.
  ASSERT_TRUE(agent->wait_for_output("retrying in 1s", 5s)) << agent->out();

  const std::string out = agent->out();
  auto revoked = out.find(" WARN Access revoked by edge: agent removed by owner\n");
  auto disconnected = out.find(" WARN Disconnected from edge, reconnecting in 500ms\n");
  auto refused = out.find("edge rejected authentication: agent removed, retrying in 1s\n");
  ASSERT_NE(revoked, std::string::npos) << out;
  ASSERT_NE(refused, std::string::npos) << out;
  EXPECT_LT(revoked, disconnected);
  EXPECT_LT(disconnected, refused);
}

TEST_F(RunSession, TunnelSyncIsLoggedOnlyWhenItChangesSomething) {
  const std::vector<AgentTunnelAssignment> tunnels{java(1, 25565), bedrock(2, 19132)};
  TestEdge edge(accepting({.tunnels = tunnels}));
  auto agent = start_agent(edge);
  ASSERT_TRUE(agent->wait_for_output("-> 127.0.0.1:19132", 10s)) << agent->out();

  // Same entries in another order: nothing to say.
  ASSERT_TRUE(edge.send(frames::TunnelSync{{tunnels[1], tunnels[0]}}));
  // One local port changed.
  auto changed = tunnels;
  changed[0].local_port = 25600;
  ASSERT_TRUE(edge.send(frames::TunnelSync{changed}));
  ASSERT_TRUE(agent->wait_for_output("-> 127.0.0.1:25600", 5s)) << agent->out();
  // Everything removed.
  ASSERT_TRUE(edge.send(frames::TunnelSync{{}}));
  ASSERT_TRUE(agent->wait_for_output("No tunnels configured", 5s)) << agent->out();

  const std::string out = agent->out();
  EXPECT_EQ(count_of(out, " INFO Tunnel settings updated\n"), 2u) << out;
  auto updated = out.find("Tunnel settings updated");
  EXPECT_LT(updated, out.find("  Java     play.example.net -> 127.0.0.1:25600"));
  EXPECT_EQ(count_of(out, "-> 127.0.0.1:19132"), 2u) << out;  // the first listing and the update
  EXPECT_EQ(auths(edge), 1u);  // no reconnect on the way
}

// Each broken frame ends the connection with a line that says why. The connections end right after
// their auth, so from the second one in a row each counts as a failure and the delay doubles.
TEST_F(RunSession, BrokenControlStreamEndsTheConnectionWithItsReason) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const std::string bad_json = R"({"type":"hello"})";
  std::vector<std::uint8_t> malformed{0, 0, 0, static_cast<std::uint8_t>(bad_json.size())};
  malformed.insert(malformed.end(), bad_json.begin(), bad_json.end());
  const std::vector<Case> cases{
      {"zero-length frame", {0, 0, 0, 0}},
      {"malformed frame", malformed},
      {"length past the limit", {0, 0x10, 0, 1}},
  };

  TestEdge edge(accepting());
  auto agent = start_agent(edge);
  ASSERT_TRUE(agent->wait_for_output("Connected to edge-test-1", 10s)) << agent->out();
  std::size_t connected = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(edge.send_raw(c.bytes));
    ++connected;
    // Back when the new connection's first ping arrives: authenticated, workers running.
    ASSERT_TRUE(edge.wait_for([&](const auto& ev) {
      for (const auto& e : ev) {
        if (e.connection == static_cast<int>(connected) && e.frame && std::holds_alternative<frames::Ping>(*e.frame)) return true;
      }
      return false;
    }, 5s)) << agent->out();
  }
  // A change the agent logs, so that everything it wrote before is in hand.
  ASSERT_TRUE(edge.send(frames::TunnelSync{{java(1, 25599)}}));
  ASSERT_TRUE(agent->wait_for_output("-> 127.0.0.1:25599", 5s)) << agent->out();
  const std::string out = agent->out();
  EXPECT_EQ(count_of(out, "Connected to edge-test-1"), cases.size() + 1) << out;
  EXPECT_EQ(count_of(out, " WARN Connection to edge ended: "), cases.size()) << out;
  EXPECT_EQ(count_of(out, " WARN Connection to edge ended: invalid control frame length: 0\n"), 1u) << out;
  EXPECT_EQ(count_of(out, " WARN Connection to edge ended: invalid control frame length: 1048577\n"), 1u) << out;
  EXPECT_EQ(count_of(out, " WARN Disconnected from edge, reconnecting in 500ms\n"), 1u) << out;
  for (const char* delay : {"1s", "2s"}) {
    EXPECT_THAT(out, HasSubstr("after it was accepted; another agent may be running with the same token. "
                               "Reconnecting in " + std::string(delay) + "\n"));
  }
  EXPECT_THAT(out, Not(HasSubstr("Could not connect")));
}

TEST_F(RunSession, SurvivesTheEdgeClosingTheConnection) {
  TestEdge edge(accepting());
  auto agent = start_agent(edge);
  ASSERT_TRUE(agent->wait_for_output("Connected to edge-test-1", 10s)) << agent->out();
  edge.close_connection();
  ASSERT_TRUE(agent->wait_for_output("Disconnected from edge, reconnecting in 500ms", 10s)) << agent->out();
  ASSERT_TRUE(edge.wait_for([](const auto& ev) {
    for (const auto& e : ev) {
      if (e.connection == 2 && e.frame && std::holds_alternative<frames::Ping>(*e.frame)) return true;
    }
    return false;
  }, 20s)) << agent->out();
  ASSERT_TRUE(edge.send(frames::TunnelSync{{java(1, 25599)}}));
  ASSERT_TRUE(agent->wait_for_output("-> 127.0.0.1:25599", 5s)) << agent->out();
  EXPECT_EQ(count_of(agent->out(), "Connected to edge-test-1"), 2u) << agent->out();
}

// Whether the agent's connection `number` has authenticated and started its workers (its first
// ping arrived).
bool pinged_on(const std::vector<EdgeEvent>& events, int number) {
  for (const auto& e : events) {
    if (e.connection == number && e.frame && std::holds_alternative<frames::Ping>(*e.frame)) return true;
  }
  return false;
}

TEST_F(RunSession, SurvivesTheEdgeGoingAwayAndComingBackOnTheSamePort) {
  TestEdge edge(accepting());
  auto agent = start_agent(edge);
  ASSERT_TRUE(agent->wait_for_output("Connected to edge-test-1", 10s)) << agent->out();
  const auto port = edge.port();
  edge.shut_down();
  ASSERT_TRUE(agent->wait_for_output("Disconnected from edge, reconnecting in 500ms", 10s)) << agent->out();
  // Down for a while: the next attempt goes out while nothing listens, and its handshake is
  // answered once the Edge is back.
  std::this_thread::sleep_for(1s);
  edge.start();
  ASSERT_EQ(edge.port(), port);
  ASSERT_TRUE(edge.wait_for([](const auto& ev) { return pinged_on(ev, 2); }, 30s)) << agent->out();
  EXPECT_EQ(auths(edge), 2u);
  ASSERT_TRUE(edge.send(frames::TunnelSync{{java(1, 25599)}}));
  ASSERT_TRUE(agent->wait_for_output("-> 127.0.0.1:25599", 5s)) << agent->out();
  EXPECT_EQ(count_of(agent->out(), "Connected to edge-test-1"), 2u) << agent->out();
}

// An Edge that vanishes without a word (and comes back on the same port, knowing nothing of the old
// connection) is noticed only by the idle timeout: 45s after the last packet it sent.
TEST_F(RunSession, SlowSilentlyVanishedEdgeIsLeftAtTheIdleTimeout) {
  TestEdge edge(accepting());
  auto agent = start_agent(edge);
  ASSERT_TRUE(edge.wait_for([](const auto& ev) { return pinged_on(ev, 1); }, 10s)) << agent->out();
  ASSERT_TRUE(agent->wait_for_output("heartbeat pong", 5s)) << agent->out();
  const auto vanished = std::chrono::steady_clock::now();
  edge.stop();
  edge.start();

  ASSERT_TRUE(agent->wait_for_output("Disconnected from edge, reconnecting in 500ms", 70s)) << agent->out();
  const auto noticed = std::chrono::steady_clock::now() - vanished;
  EXPECT_GE(noticed, 44s);
  EXPECT_LE(noticed, 60s);
  ASSERT_TRUE(edge.wait_for([](const auto& ev) { return pinged_on(ev, 2); }, 20s)) << agent->out();
  const std::string out = agent->out();
  EXPECT_EQ(count_of(out, " WARN Disconnected from edge, reconnecting in 500ms\n"), 1u) << out;
  EXPECT_THAT(out, Not(HasSubstr("Could not connect")));
  EXPECT_EQ(auths(edge), 2u);
}

class RunSessionSignal : public RunSession, public ::testing::WithParamInterface<int> {};

TEST_P(RunSessionSignal, StopsWithShuttingDownAndStatusZero) {
  TestEdge edge(accepting());
  auto agent = start_agent(edge);
  ASSERT_TRUE(agent->wait_for_output("Connected to edge-test-1", 10s)) << agent->out();
  agent->signal(GetParam());
  auto result = agent->wait(1500ms);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_EQ(count_of(result.out, " INFO Shutting down\n"), 1u) << result.out;
  // The session ended because we stopped: no reconnect may be announced.
  EXPECT_THAT(result.out + result.err, Not(HasSubstr("reconnecting"))) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Signals, RunSessionSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Sigint" : "Sigterm"; });

TEST_F(RunSession, WithoutConfigurationOrEdgeReportsMissingEdge) {
  auto result = run_process(agent_binary(), options({"run", "--token", TOKEN}), 10s);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.err, HasSubstr("Error: missing --edge (run `velmora-agent login` first or pass --edge)"));
}

TEST_F(RunSession, MissingCaFileIsReportedBeforeAnyConnection) {
  TestEdge edge(accepting());
  const std::string missing = (home_ / "no-such-ca.pem").string();
  auto result = run_process(agent_binary(),
                            options({"run", "--edge", edge.address(), "--token", TOKEN, "--ca-cert", missing}), 10s);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.err, HasSubstr("Error: failed to read CA cert PEM: " + missing));
  EXPECT_THAT(result.out, Not(HasSubstr("Connecting to edge")));
  EXPECT_TRUE(edge.events().empty());
}

TEST_F(RunSession, UnexpectedAuthAnswerFailsTheAttemptWithoutShowingTheToken) {
  TestEdge edge({.token = "another token"});  // our token is refused
  auto agent = start_agent(edge);
  ASSERT_TRUE(agent->wait_for_output("retrying in 1s", 10s)) << agent->out();
  EXPECT_THAT(agent->out(), HasSubstr("edge rejected authentication: unknown token, retrying in 500ms"));
  expect_token_hidden(*agent);
}

// The token is a secret: no log line (DEBUG and TRACE on), error text or frame's debug text shows
// it, whichever way an attempt fails.
TEST_F(RunSession, TokenAppearsInNoLogOrErrorOnAnyPath) {
  {
    // The Edge answers auth with an auth frame carrying the token back: the unexpected answer is
    // shown with the token masked.
    TestEdge edge(accepting({.auth_reply = frames::Auth{TOKEN, "0.1.0"}}));
    auto agent = start_agent(edge);
    ASSERT_TRUE(agent->wait_for_output("retrying in 1s", 10s)) << agent->out();
    EXPECT_THAT(agent->out(), HasSubstr("unexpected auth response: Auth {"));
    expect_token_hidden(*agent);
  }
  {
    // The certificate is not trusted (no CA given).
    TestEdge edge(accepting());
    auto agent = std::make_unique<Child>(agent_binary(), options({"run", "--edge", edge.address(), "--token", TOKEN}));
    ASSERT_TRUE(agent->wait_for_output("retrying in 1s", 15s)) << agent->out();
    EXPECT_THAT(agent->out(), HasSubstr("Could not connect to edge " + edge.address()));
    expect_token_hidden(*agent);
  }
  {
    // Refused, then revoked: both texts come from the Edge.
    TestEdge edge(accepting({.reject_reason = "token unknown"}));
    auto agent = start_agent(edge);
    ASSERT_TRUE(agent->wait_for_output("retrying in 500ms", 10s)) << agent->out();
    edge.set_reject_reason(std::nullopt);
    ASSERT_TRUE(agent->wait_for_output("Connected to edge-test-1", 10s)) << agent->out();
    ASSERT_TRUE(edge.send(frames::Revoke{"bye"}));
    ASSERT_TRUE(agent->wait_for_output("Access revoked by edge: bye", 5s)) << agent->out();
    expect_token_hidden(*agent);
  }
  // Settings that fail before any connection, with the token given as an option and in the
  // environment.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"run", "--edge", "edge.invalid", "--token", TOKEN},
           {"run", "--edge", "127.0.0.1:9", "--token", TOKEN, "--ca-cert", (home_ / "missing.pem").string()},
           {"run", "--token", TOKEN, "--bogus-option"},
       }) {
    auto result = run_process(agent_binary(), options(args), 15s);
    EXPECT_NE(result.exit_status, 0) << result.out << result.err;
    EXPECT_THAT(result.out + result.err, Not(HasSubstr(TOKEN))) << args.back();
  }
  auto env_options = options({"run", "--edge", "edge.invalid"});
  env_options.env["VELMORA_AGENT_TOKEN"] = TOKEN;
  auto result = run_process(agent_binary(), env_options, 15s);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.out + result.err, Not(HasSubstr(TOKEN)));
}

TEST_F(RunSession, ProbeReportsReachTheEdge) {
  FakeJavaStatusServer live;
  const test::ClosedTcpPort dead;
  TestEdge edge(accepting({.tunnels = {java(2, dead.port()), java(1, live.port())}}));
  auto agent = start_agent(edge);
  ASSERT_TRUE(edge.wait_for_frames<frames::ProbeReport>(2, 15s)) << agent->out();

  auto reports = edge.frames_of<frames::ProbeReport>();
  std::map<std::uint32_t, frames::ProbeReport> by_id;
  for (const auto& [time, r] : reports) by_id.emplace(r.tunnel_id, r);
  ASSERT_EQ(by_id.size(), 2u);
  EXPECT_TRUE(by_id[1].ok);
  EXPECT_EQ(by_id[1].detail, "minecraft_java status verified");
  EXPECT_FALSE(by_id[2].ok);
  EXPECT_THAT(by_id[2].detail, ::testing::StartsWith("connect error: "));

  // The pass starts with the ping.
  auto pings = edge.frames_of<frames::Ping>();
  ASSERT_FALSE(pings.empty());
  EXPECT_LE(pings[0].first, reports[0].first);
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_NEAR(static_cast<double>(pings[0].second.ts_ms), static_cast<double>(now_ms), 60'000.0);

  ASSERT_TRUE(agent->wait_for_output("local probe finished tunnel_id=1 ok=true detail=\"minecraft_java status verified\"", 5s))
      << agent->out();
}

// CPU time (user + system) of a process so far, in clock ticks.
long cpu_ticks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
  return std::stol(fields.at(11)) + std::stol(fields.at(12));  // utime and stime
}

TEST_F(RunSession, SlowIdleConnectedAgentStaysAsleep) {
  TestEdge edge(accepting());
  auto agent = start_agent(edge);
  ASSERT_TRUE(agent->wait_for_output("Connected to edge-test-1", 10s)) << agent->out();
  ASSERT_TRUE(edge.wait_for_frames<frames::Ping>(1, 5s));
  std::this_thread::sleep_for(1s);  // let the first pass and its pong settle
  const long before = cpu_ticks(agent->pid());
  constexpr auto window = 20s;
  std::this_thread::sleep_for(window);  // the measurement window itself
  const long used = cpu_ticks(agent->pid()) - before;
  const double ms = 1000.0 * static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK));
  RecordProperty("idle_cpu_ms_per_20s", std::to_string(ms));
  std::printf("idle agent: %.0f ms of CPU in %lld s (keep-alives only)\n", ms,
              static_cast<long long>(window.count()));
  // A spinning loop would burn the whole window; keep-alives cost next to nothing.
  EXPECT_LT(ms, 1000.0);
  EXPECT_FALSE(agent->wait_for_output("Disconnected", 0s));
}

}  // namespace
}  // namespace velmora::test
