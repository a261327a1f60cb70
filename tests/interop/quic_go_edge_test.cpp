// The agent's QUIC and TLS against a peer that shares none of our code: a small Edge built on
// quic-go (Debian's golang-github-lucas-clemente-quic-go-dev, tests/interop/peers/quic-go-edge)
// authenticates `velmora-agent run`, then sends 150 concurrent TCP players (more than the 100
// streams the agent allows at once) that must come back byte for byte from an echo server, two UDP
// players whose datagrams must be answered, and waits for a probe report per tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/echo_servers.hpp"
#include "support/process.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(QuicGoEdge, AgentServesTcpAndUdpPlayersOfAForeignQuicEdge) {
#ifndef VELMORA_QUIC_GO_EDGE
  GTEST_SKIP() << "the quic-go test Edge was not built: install golang-go and "
                  "golang-github-lucas-clemente-quic-go-dev (scripts/install-deps.sh) and configure again";
#else
  TcpEchoServer java;
  UdpEchoServer bedrock;
  const fs::path ca = fs::temp_directory_path() / ("velmora-quic-go-ca-" + std::to_string(::getpid()) + ".pem");

  Child edge(VELMORA_QUIC_GO_EDGE, ProcessOptions{.args = {"-ca-out", ca.string(), "-token", "interop-token",
                                                          "-java-port", std::to_string(java.port()),
                                                          "-bedrock-port", std::to_string(bedrock.port()),
                                                          "-streams", "150", "-timeout", "60s"}});
  ASSERT_TRUE(edge.wait_for_output("\n", 20s)) << edge.out() << edge.err();
  const std::string listening = edge.out();
  ASSERT_THAT(listening, HasSubstr("LISTENING "));
  const std::string port = listening.substr(listening.find(' ') + 1, listening.find('\n') - listening.find(' ') - 1);

  ProcessOptions run;
  run.args = {"run", "--edge", "127.0.0.1:" + port, "--server-name", "localhost", "--token", "interop-token",
              "--ca-cert", ca.string(), "--config", (fs::temp_directory_path() / "velmora-no-such-config.json").string()};
  run.env = {{"NO_COLOR", "1"}};
  Child agent(agent_binary(), run);

  const ProcessResult result = edge.wait(90s);
  std::error_code ignored;
  fs::remove(ca, ignored);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err << "\nagent:\n" << agent.out() << agent.err();
  EXPECT_THAT(result.out, HasSubstr("AUTH ok\nSTREAMS ok\nDATAGRAMS ok\nPROBES ok\nDONE\n"));
  EXPECT_TRUE(agent.wait_for_output("Connected to quic-go-edge (127.0.0.1:" + port + ")", 5s)) << agent.out() << agent.err();
  EXPECT_GE(java.connections(), 150);  // the players, and the agent's own status probes
#endif
}

}  // namespace
}  // namespace velmora::test
