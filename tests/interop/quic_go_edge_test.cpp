// The agent's QUIC and TLS against a peer that shares none of our code: a small Edge built on
// quic-go (Debian's golang-github-lucas-clemente-quic-go-dev, tests/interop/peers/quic-go-edge)
// authenticates `velmora-agent run`, then sends concurrent TCP players that must come back byte for
// byte from an echo server, two UDP players whose datagrams must be answered, and waits for a probe
// report per tunnel: once over a clean path with 150 players at once, and once over a path that
// loses 5% of the packets each way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "support/echo_servers.hpp"
#include "support/process.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

struct PathCase {
  const char* name;
  int players;
  const char* bytes;  // each player's, both ways
  const char* loss;
};

void PrintTo(const PathCase& path, std::ostream* out) { *out << path.name; }

class QuicGoEdge : public ::testing::TestWithParam<PathCase> {};

TEST_P(QuicGoEdge, AgentServesTcpAndUdpPlayersOfAForeignQuicEdge) {
#ifndef VELMORA_QUIC_GO_EDGE
  GTEST_SKIP() << "the quic-go test Edge was not built: install golang-go and "
                  "golang-github-lucas-clemente-quic-go-dev (scripts/install-deps.sh) and configure again";
#else
  const PathCase& path = GetParam();
  TcpEchoServer java;
  UdpEchoServer bedrock;
  const fs::path ca = fs::temp_directory_path() /
                      ("velmora-quic-go-ca-" + std::to_string(::getpid()) + "-" + path.name + ".pem");

  Child edge(VELMORA_QUIC_GO_EDGE,
             ProcessOptions{.args = {"-ca-out", ca.string(), "-token", "interop-token",
                                     "-java-port", std::to_string(java.port()),
                                     "-bedrock-port", std::to_string(bedrock.port()),
                                     "-streams", std::to_string(path.players), "-stream-bytes", path.bytes,
                                     "-loss", path.loss, "-timeout", "60s"}});
  ASSERT_TRUE(edge.wait_for_output("LISTENING ", 20s)) << edge.out() << edge.err();
  const std::string out = edge.out();
  const auto at = out.find("LISTENING ") + 10;
  const std::string port = out.substr(at, out.find('\n', at) - at);

  ProcessOptions run;
  run.args = agent_run_args("127.0.0.1:" + port, "interop-token", ca.string());
  run.env = {{"NO_COLOR", "1"}};
  Child agent(agent_binary(), run);

  const ProcessResult result = edge.wait(90s);
  std::error_code ignored;
  fs::remove(ca, ignored);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err << "\nagent:\n" << agent.out() << agent.err();
  EXPECT_THAT(result.out, HasSubstr("AUTH ok\nSTREAMS ok\nDATAGRAMS ok\nPROBES ok\nDONE\n"));
  EXPECT_TRUE(agent.wait_for_output("Connected to quic-go-edge (127.0.0.1:" + port + ")", 5s))
      << agent.out() << agent.err();
  EXPECT_GE(java.connections(), path.players);  // the players, and the agent's own status probes
#endif
}

INSTANTIATE_TEST_SUITE_P(Paths, QuicGoEdge,
                         ::testing::Values(PathCase{"Clean", 150, "262144", "0"},
                                           PathCase{"FivePercentLoss", 20, "1048576", "0.05"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::test
