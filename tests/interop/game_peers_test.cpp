// The probe command against game servers nobody here wrote: minecraft-protocol's Java server and
// jsp-raknet's RakNet server, from tests/interop/peers (installed by scripts/setup-peers.sh).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/local_edge_process.hpp"
#include "support/process.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path peers_dir() { return fs::path(test::source_dir()) / "tests" / "interop" / "peers"; }

// The first executable `name` on PATH.
std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// A peer server started by its launcher on a free loopback port; ended (by PID) with the test.
class PeerServer {
 public:
  explicit PeerServer(const std::string& launcher) {
    const auto node = find_on_path("node");
    if (!node) {
      problem_ = "node is not on PATH";
      return;
    }
    child_.emplace(*node, test::ProcessOptions{.args = {(peers_dir() / launcher).string(), "0"}, .cwd = peers_dir().string()});
    if (!child_->wait_for_output("READY ", 20s)) {
      problem_ = "the peer did not start: " + child_->out() + child_->err();
      return;
    }
    // The line may still be arriving; wait for its end.
    static const std::regex ready(R"(READY (\d+)\n)");
    std::smatch m;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string out = child_->out();
    while (!std::regex_search(out, m, ready) && std::chrono::steady_clock::now() < deadline) {
      child_->wait_for_output("\n", 100ms);
      out = child_->out();
    }
    if (!std::regex_search(out, m, ready)) {
      problem_ = "no ready line: " + out;
      return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  const std::string& problem() const { return problem_; }
  std::uint16_t port() const { return port_; }
  std::string output() const { return child_ ? child_->out() + child_->err() : ""; }

 private:
  std::optional<test::Child> child_;
  std::string problem_;
  std::uint16_t port_ = 0;
};

bool peers_installed() { return fs::exists(peers_dir() / "node_modules"); }

test::ProcessResult probe(const char* protocol, std::uint16_t port) {
  return test::run_process(test::agent_binary(),
                           {.args = {"probe", "--protocol", protocol, "--port", std::to_string(port)},
                            .env = {{"SPDLOG_LEVEL", std::nullopt}}},
                           15s);
}

TEST(GamePeersTest, JavaProbeOfMinecraftProtocolServer) {
  if (!peers_installed()) GTEST_SKIP() << "tests/interop/peers/node_modules is missing: run scripts/setup-peers.sh";
  PeerServer server("java-status-server.js");
  ASSERT_EQ(server.problem(), "");

  const auto result = probe("minecraft-java", server.port());
  EXPECT_EQ(result.out, "OK: minecraft_java status verified\n") << result.err << server.output();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);

  // The same server seen as Bedrock: nothing answers on UDP.
  const auto wrong = probe("minecraft-bedrock", server.port());
  EXPECT_EQ(wrong.err, "FAILED: udp recv timeout\n");
  EXPECT_EQ(wrong.exit_status, 1);
}

TEST(GamePeersTest, BedrockProbeOfJspRaknetServer) {
  if (!peers_installed()) GTEST_SKIP() << "tests/interop/peers/node_modules is missing: run scripts/setup-peers.sh";
  PeerServer server("raknet-server.js");
  ASSERT_EQ(server.problem(), "");

  // The server pongs every ping; more than one probe shows that it took ours as well formed
  // (a malformed datagram would have thrown out of its handler and stopped it).
  for (int i = 0; i < 3; ++i) {
    const auto result = probe("minecraft-bedrock", server.port());
    EXPECT_EQ(result.out, "OK: minecraft_bedrock raknet pong verified\n") << result.err << server.output();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
  }

  // The same port seen as Java: nothing listens on TCP.
  const auto wrong = probe("minecraft-java", server.port());
  EXPECT_EQ(wrong.err, "FAILED: connect error: Connection refused\n");
  EXPECT_EQ(wrong.exit_status, 1);
}

// `doctor` reads what these servers say of themselves: the Java status's version and players, the
// RakNet pong's text, whatever our own fixtures would have put there.
TEST(GamePeersTest, DoctorReadsTheStatusOfServersNobodyHereWrote) {
  if (!peers_installed()) GTEST_SKIP() << "tests/interop/peers/node_modules is missing: run scripts/setup-peers.sh";
  PeerServer java("java-status-server.js");
  PeerServer bedrock("raknet-server.js");
  ASSERT_EQ(java.problem(), "");
  ASSERT_EQ(bedrock.problem(), "");
  test::LocalEdgeOptions options;
  options.tokens = {"peers-doctor-token"};
  options.tunnels = nlohmann::json::array({test::edge_tunnel(1, "minecraft_java", java.port()),
                                           test::edge_tunnel(2, "minecraft_bedrock", bedrock.port(), false,
                                                             "play.example.test", 19132)});
  test::LocalEdgeProcess edge(options);
  ASSERT_TRUE(edge.ready());
  const auto dir = fs::temp_directory_path() / ("velmora-peers-doctor-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto result = test::run_process(
      test::agent_binary(),
      {.args = {"doctor", "--json", "--edge", edge.edge_addr(), "--token", "peers-doctor-token", "--ca-cert",
                edge.ca_cert_path().string(), "--metrics", "127.0.0.1:9"},
       .env = {{"HOME", dir.string()}, {"XDG_CONFIG_HOME", dir.string()}, {"VELMORA_CONFIG", std::nullopt}}},
      60s);
  fs::remove_all(dir);
  const auto report = nlohmann::json::parse(result.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << result.out << result.err;
  std::map<std::string, nlohmann::json> lines;
  for (const auto& line : report["checks"]) lines[line["check"]] = line;
  EXPECT_EQ(lines["tunnel 1"]["level"], "ok") << result.out << java.output();
  EXPECT_TRUE(std::regex_search(lines["tunnel 1"]["found"].get<std::string>(), std::regex(R"(version 1\.21\.1, \d+ of \d+ players)")))
      << lines["tunnel 1"];
  EXPECT_EQ(lines["tunnel 2"]["level"], "ok") << result.out << bedrock.output();
  EXPECT_TRUE(std::regex_search(lines["tunnel 2"]["found"].get<std::string>(), std::regex(R"(server answers: ".+")")))
      << lines["tunnel 2"];
}

}  // namespace
}  // namespace velmora
