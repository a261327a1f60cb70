// Players nobody here wrote, end to end: minecraft-protocol's client pings and logs in through the
// local Edge's public port to minecraft-protocol's server behind `velmora-agent run`; jsp-raknet's
// client gets a pong and completes a connection through a Bedrock tunnel; and the Edge records the
// agent's probe reports for both, and a failed one for a tunnel whose server is down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "support/free_ports.hpp"
#include "support/local_edge_process.hpp"
#include "support/npm_peers.hpp"
#include "support/process.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(TunnelPeers, JavaAndBedrockPlayersReachTheirServersAndTheEdgeHearsEveryProbe) {
  if (auto missing = npm_peers_missing()) GTEST_SKIP() << *missing;
  NpmPeerServer java("java-status-server.js");
  ASSERT_TRUE(java.ready()) << java.problem();
  NpmPeerServer bedrock("raknet-server.js");
  ASSERT_TRUE(bedrock.ready()) << bedrock.problem();
  const test::ClosedTcpPort down_port;
  const std::uint16_t down = down_port.port();

  LocalEdgeOptions options;
  options.tunnels = nlohmann::json::array({edge_tunnel(1, "minecraft_java", java.port()),
                                           edge_tunnel(2, "minecraft_bedrock", bedrock.port(), false, "play.example.test", 19132),
                                           edge_tunnel(3, "minecraft_java", down)});
  LocalEdgeProcess edge(options);
  ASSERT_TRUE(edge.ready());

  ProcessOptions run;
  run.args = agent_run_args(edge.edge_addr(), "test-token", edge.ca_cert_path().string());
  run.env = {{"NO_COLOR", "1"}};
  Child agent(agent_binary(), run);
  ASSERT_TRUE(agent.wait_for_output("Connected to test-edge", 20s)) << agent.out() << agent.err();

  const auto java_public = edge.tunnel_port(1);
  const auto bedrock_public = edge.tunnel_port(2);
  ASSERT_TRUE(java_public && bedrock_public);

  auto player = run_npm_client("java-client.js", {"127.0.0.1", std::to_string(*java_public), "tunnel_player"});
  EXPECT_EQ(player.exit_status, 0) << player.out << player.err;
  EXPECT_THAT(player.out, HasSubstr("PING velmora interop server\n"));
  EXPECT_THAT(player.out, HasSubstr("JOINED tunnel_player\n"));

  auto raknet = run_npm_client("raknet-client.js", {"127.0.0.1", std::to_string(*bedrock_public)});
  EXPECT_EQ(raknet.exit_status, 0) << raknet.out << raknet.err;
  EXPECT_THAT(raknet.out, HasSubstr("PONG MCPE;velmora interop server;"));
  EXPECT_THAT(raknet.out, HasSubstr("CONNECTED\n"));

  // The first probe pass runs as soon as the agent is connected.
  std::map<std::uint32_t, nlohmann::json> reports;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (reports.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    edge.wait_event("probe_report", 1s);
    for (const auto& e : edge.events("probe_report")) reports.emplace(e.at("tunnel_id").get<std::uint32_t>(), e);
  }
  ASSERT_EQ(reports.size(), 3u) << agent.out();
  EXPECT_TRUE(reports[1].at("ok").get<bool>()) << reports[1];
  EXPECT_TRUE(reports[2].at("ok").get<bool>()) << reports[2];
  EXPECT_FALSE(reports[3].at("ok").get<bool>()) << reports[3];
  EXPECT_THAT(reports[3].at("detail").get<std::string>(), HasSubstr("refused")) << reports[3];
}

}  // namespace
}  // namespace velmora::test
