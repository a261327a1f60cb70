// The real binary's command line: help, version, rejections, the non-interactive start without a
// subcommand and the log filter's report of bad items.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "support/free_ports.hpp"
#include "support/process.hpp"

namespace velmora {
namespace {

using test::agent_binary;
using test::run_process;

// The tests here start the agent binary as a child process and judge it by its exit status and by
// standard output and standard error, captured separately. They all go through this helper, which
// fills in the environment before handing over to `run_process`, so a test names just the
// variables it cares about.
test::ProcessResult run_agent(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
  // Nothing of the machine's own set-up may leak into what the binary sees.
  for (const char* name : {"SPDLOG_LEVEL", "VELMORA_CONTROL_URL", "VELMORA_CONFIG", "VELMORA_EDGE_ADDR",
                           "VELMORA_EDGE_SERVER_NAME", "VELMORA_AGENT_TOKEN", "VELMORA_CA_CERT_PEM"}) {
    // `try_emplace` keeps an entry the test passed in: with `VELMORA_AGENT_TOKEN` set to
    // `tok-123`, that value stays and the other six names get `nullopt`.
    env.try_emplace(name, std::nullopt);
  }
  return run_process(agent_binary(), test::ProcessOptions{.args = std::move(args), .env = std::move(env)});
}

// The version line as the top CMakeLists.txt and git say it should be: the project's version, and
// the commit of the source tree when it is a git checkout. "-modified" follows the tree's state at
// build time, which may have changed since; it is not compared.
std::regex expected_version_line() {
  std::ifstream lists(std::string(VELMORA_SOURCE_DIR) + "/CMakeLists.txt");
  const std::string text((std::istreambuf_iterator<char>(lists)), std::istreambuf_iterator<char>());
  std::smatch version;
  EXPECT_TRUE(std::regex_search(text, version, std::regex(R"(project\(velmora-agent VERSION ([0-9]+)\.([0-9]+)\.([0-9]+))")));
  const std::string line = "velmora-agent " + version[1].str() + "\\." + version[2].str() + "\\." + version[3].str();
  const auto git = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", VELMORA_SOURCE_DIR});
    return run_process("/usr/bin/git", test::ProcessOptions{.args = std::move(args)});
  };
  const auto top = git({"rev-parse", "--show-toplevel"});
  if (top.exit_status != 0 ||
      std::filesystem::canonical(top.out.substr(0, top.out.find('\n'))) != std::filesystem::canonical(VELMORA_SOURCE_DIR)) {
    return std::regex(line + "\n");
  }
  const auto head = git({"rev-parse", "--short=12", "HEAD"});
  return std::regex(line + " \\(commit " + head.out.substr(0, head.out.find('\n')) + "(-modified)?\\)\n");
}

TEST(CommandLineBinaryTest, VersionAndHelpOnStandardOutput) {
  const auto version = run_agent({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_TRUE(std::regex_match(version.out, expected_version_line())) << version.out;
  EXPECT_EQ(version.err, "");

  const auto help = run_agent({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("Usage: velmora-agent"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("probe"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");

  const auto run_help = run_agent({"help", "run"}, {{"VELMORA_AGENT_TOKEN", "tok-123"}});
  EXPECT_EQ(run_help.exit_status, 0);
  EXPECT_NE(run_help.out.find("Usage: velmora-agent run"), std::string::npos) << run_help.out;
  EXPECT_NE(run_help.out.find("VELMORA_AGENT_TOKEN"), std::string::npos) << run_help.out;
  EXPECT_EQ(run_help.out.find("tok-123"), std::string::npos) << run_help.out;
}

TEST(CommandLineBinaryTest, RejectedCommandLineEndsWithStatus2) {
  const auto result = run_agent({"run", "--no-such-option"});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "error: unexpected argument '--no-such-option' for `run`; `velmora-agent run --help` lists its options\n");

  const auto unknown = run_agent({"start"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_EQ(unknown.err,
            "error: unrecognized subcommand 'start'; the commands are login, run, probe, status, service, doctor, help\n");
}

// Each rejection names the option and what is wrong with its value, at start: an empty token or a
// server name that no certificate can carry would otherwise fail at every attempt, for ever.
TEST(CommandLineBinaryTest, RejectionsNameTheOptionAndTheProblem) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string error;
  };
  const Case cases[] = {
      {{"run", "--metrics", "127.0.0.1"}, {},
       "invalid value '127.0.0.1' for --metrics: expected an IP address and a port, such as 127.0.0.1:9477 or "
       "[::1]:9477 (no host name)"},
      {{"probe", "--protocol", "java"}, {}, "`probe` needs --port <PORT>"},
      {{"probe", "--protocol", "java", "--port", "25565"}, {},
       "invalid value 'java' for --protocol: expected minecraft-java or minecraft-bedrock"},
      {{"probe"}, {}, "`probe` needs --protocol <PROTOCOL> and --port <PORT>"},
      {{"run", "--edge", "127.0.0.1:7000", "--token", ""}, {},
       "--token is empty: it needs the agent's token (leave it out to use the saved one)"},
      // Far longer than any name, yet short enough for a Windows command line.
      {{"run", "--edge", "127.0.0.1:7000", "--token", "t", "--server-name", std::string(4096, 'a')}, {},
       "invalid value of 4096 bytes for --server-name: a server name is at most 253 bytes long"},
      {{"run", "--edge", "127.0.0.1:7000", "--token", "t"}, {{"VELMORA_EDGE_SERVER_NAME", "edge_host name"}},
       "invalid value 'edge_host name' for VELMORA_EDGE_SERVER_NAME (for --server-name): expected a host name "
       "(letters, digits, hyphens and dots) or an IP address that the Edge's certificate carries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto result = run_agent(c.args, c.env);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "error: " + c.error + "\n");
  }
}

TEST(CommandLineBinaryTest, NoSubcommandWithoutAConsolePrintsTheShortHelp) {
  // Standard input is /dev/null and standard output a pipe: nobody to show the interface to.
  const auto result = run_agent({});
  EXPECT_EQ(result.exit_status, 2);
  // A second run supplies the expected text, so rewording the short help needs no change here.
  EXPECT_EQ(result.out, run_agent({"-h"}).out);
  EXPECT_EQ(result.err, "");
}

TEST(CommandLineBinaryTest, BadFilterItemIsReportedAndSkipped) {
  // With nothing listening on this port the probe fails, giving status 1; a rejected command line
  // would give 2.
  const test::ClosedTcpPort closed;
  const auto result = run_agent({"probe", "--protocol", "minecraft-java", "--port", std::to_string(closed.port())},
                                {{"SPDLOG_LEVEL", "velmora_agent=loud,warn"}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.err.starts_with("ignoring `velmora_agent=loud`: ")) << result.err;
  // `warn` is the valid item of the same list and must not be reported along with the bad one.
  EXPECT_EQ(result.err.find("ignoring `warn`"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace velmora
