// The real `velmora-agent run`'s log: texts that come from the Edge cannot steer the terminal or
// forge a line, and `--log-file` (or VELMORA_LOG_FILE) gets the same lines as the console.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/process.hpp"
#include "support/test_edge.hpp"
#include "support/text_files.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace frames = protocol::frames;

// Starts the real agent as a child process and compares what it writes with exact strings. A
// fixture gives each test a folder of its own and builds process options that point there. The
// tests then wait for marker lines, end the agent with SIGINT or let it fail by itself, and read
// the exit status and both streams. One test needs a live Edge that accepts the token; the others
// name an address and expect no connection. Whole-output checks come after the process has ended,
// since earlier the text could still grow.
constexpr const char* LOG_TEST_TOKEN = "log-output-token-5d2e";

class LogOutput : public ::testing::Test {
 protected:
  // The process id and the test name keep parallel runs apart. Removing the folder first clears
  // what a killed run with the same id may have left.
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("velmora-log-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // HOME and XDG_CONFIG_HOME lead into the test folder, so a configuration of the person running
  // the tests is not picked up. NO_COLOR matters because the escape test refuses any raw ESC byte,
  // and colour codes would be such bytes.
  ProcessOptions options(std::vector<std::string> args, std::optional<std::string> log_file_variable = {}) const {
    ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"HOME", home_.string()}, {"XDG_CONFIG_HOME", home_.string()}, {"SPDLOG_LEVEL", "trace"},
             {"NO_COLOR", "1"},        {"VELMORA_LOG_FILE", std::move(log_file_variable)}};
    return o;
  }

  std::filesystem::path home_;
};

TEST_F(LogOutput, EdgeTextsAreEscapedOnTheConsoleAndInTheLogFile) {
  // An Edge whose node id, public host and revoke reason try to colour the terminal, set its
  // title, clear it and start a line of their own.
  const std::string node_id = "edge\x1b[31m-red\n05-14 14:03:07 ERROR forged by the edge";
  const std::string public_host = "play\x1b]0;owned\x07.example.net";
  TestEdge edge({.node_id = node_id,
                 .token = LOG_TEST_TOKEN,
                 .tunnels = {{1, protocol::GameProtocol::MinecraftJava, 25570, public_host, 25565, false}}});
  const auto log_file = home_ / "logs" / "nested" / "agent.log";  // its folders do not exist yet
  Child agent(agent_binary(), options(agent_run_args(edge.address(), LOG_TEST_TOKEN, edge.ca_file()), log_file.string()));

  const std::string connected =
      " INFO Connected to edge\\u{1b}[31m-red\\n05-14 14:03:07 ERROR forged by the edge (" + edge.address() + ")\n";
  ASSERT_TRUE(agent.wait_for_output(connected, 10s)) << agent.out() << agent.err();
  ASSERT_TRUE(agent.wait_for_output("  Java     play\\u{1b}]0;owned\\u{7}.example.net -> 127.0.0.1:25570\n", 5s))
      << agent.out();
  ASSERT_TRUE(edge.send(frames::Revoke{"bye\r\n\x1b[2Jgone"}));
  ASSERT_TRUE(agent.wait_for_output(" WARN Access revoked by edge: bye\\r\\n\\u{1b}[2Jgone\n", 5s)) << agent.out();
  agent.signal(SIGINT);
  const auto ended = agent.wait(10s);
  ASSERT_EQ(ended.exit_status, 0) << ended.err;

  const std::string out = agent.out();
  // The newline is not in this list because it rightly ends log lines; the loop below deals with
  // it.
  for (char raw : {'\x1b', '\r', '\x07'}) EXPECT_EQ(out.find(raw), std::string::npos) << int(raw) << "\n" << out;
  // Every line is one of ours: a time, a level, then the message.
  const std::regex ours(R"(\d\d-\d\d \d\d:\d\d:\d\d (TRACE|DEBUG| INFO| WARN|ERROR) .*)");
  std::istringstream lines(out);
  // The pattern alone would not catch a forgery: a raw newline in the node id would give a line
  // with a valid time and level. The second check looks for that very line.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, ours)) << line;
    EXPECT_THAT(line, Not(StartsWith("05-14 14:03:07 ERROR forged"))) << line;
  }
  EXPECT_EQ(read_text_file(log_file), out);
}

TEST_F(LogOutput, ALogFileThatCannotBeWrittenStopsTheStart) {
  // A regular file as the parent makes opening fail even for root, whom folder permissions would
  // not stop.
  std::ofstream(home_ / "plain-file") << "not a folder\n";
  const auto log_file = home_ / "plain-file" / "agent.log";
  auto args = agent_run_args("127.0.0.1:9", LOG_TEST_TOKEN, (home_ / "ca.pem").string());
  args.insert(args.end(), {"--log-file", log_file.string()});
  const auto result = run_process(agent_binary(), options(args));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, StartsWith("Error: cannot write the log file " + log_file.string() +
                                     "; choose another --log-file (or VELMORA_LOG_FILE)\n\nCaused by:\n    "));
  EXPECT_THAT(result.err, HasSubstr("Not a directory"));
}

// A log file that stops taking lines (a full disk) is reported once; the console log goes on.
TEST_F(LogOutput, ALogFileThatFillsUpIsReportedOnceAndTheConsoleGoesOn) {
  // /dev/full opens normally and fails at each write, so the agent gets past its start and meets
  // the error while logging.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  Child agent(agent_binary(), options({"run", "--edge", "127.0.0.1:9", "--token", LOG_TEST_TOKEN, "--server-name",
                                       "localhost", "--config", (home_ / "none.json").string(), "--log-file",
                                       "/dev/full"}));
  ASSERT_TRUE(agent.wait_for_output("failed to write a log line: ", 10s)) << agent.out() << agent.err();
  ASSERT_TRUE(agent.wait_for_output(" INFO Connecting to edge 127.0.0.1:9\n", 10s)) << agent.out();
  agent.signal(SIGINT);
  const auto ended = agent.wait(10s);
  EXPECT_EQ(ended.exit_status, 0);
  EXPECT_THAT(agent.out(), HasSubstr(" INFO Shutting down\n"));
  const std::string err = agent.err();
  // First and last position are equal when the text occurs once. They would also be equal if it
  // were absent, which the wait above has ruled out.
  EXPECT_EQ(err.find("failed to write a log line: "), err.rfind("failed to write a log line: ")) << err;
  EXPECT_THAT(err, HasSubstr("/dev/full: No space left on device\n")) << err;
}

}  // namespace
}  // namespace velmora::test
