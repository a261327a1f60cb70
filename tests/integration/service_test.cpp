// The real `velmora-agent service install|uninstall|status` on Linux, with a HOME of the test's own
// and a PATH that holds only the test's own systemctl (or nothing), so the machine's user manager
// and home are never touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/process.hpp"
#include "support/text_files.hpp"

namespace velmora::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the real agent binary as a child process against a throwaway home directory and checks what
// its service commands print, return and leave on disk. The fixture lays out a saved configuration
// and an empty bin directory; a test that wants a reachable or failing user manager puts a
// scripted systemctl there before running the agent. That script appends its arguments to a log,
// so tests can assert the exact order of calls, or that none happened. State persists between
// agent runs within a test, so install, status and uninstall build on one another.
constexpr const char* SAVED_CONFIG =
    R"({"agent_id": "agent-1", "token": "t", "edge_addr": "127.0.0.1:9", "server_name": "localhost"})";

class ServiceCommand : public ::testing::Test {
 protected:
  // Each path hangs off home_, which agent() passes as both HOME and XDG_CONFIG_HOME; that is why
  // the configuration and the unit sit directly under it, with no .config level. unit_ and calls_
  // are only named here, so their later existence shows that the agent wrote the unit or ran
  // systemctl.
  void SetUp() override {
    // The process id and test name keep tests running at the same time out of each other's
    // directories.
    home_ = std::filesystem::temp_directory_path() /
            ("velmora-service-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left; a missing directory
    // is no error.
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / "velmora");
    config_ = home_ / "velmora" / "agent.json";
    std::ofstream(config_) << SAVED_CONFIG;
    unit_ = home_ / "systemd" / "user" / "velmora-agent.service";
    calls_ = home_ / "systemctl-calls";
    bin_ = home_ / "bin";
    std::filesystem::create_directories(bin_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // A systemctl that records its arguments, one call per line, then prints `answer` and exits
  // with `status`; `is-active` answers `state` with `state_status`.
  void fake_systemctl(const std::string& answer, int status, const std::string& state = "active",
                      int state_status = 0) {
    const auto systemctl = bin_ / "systemctl";
    std::ofstream script(systemctl);
    // The script must manage with shell builtins, because PATH has no other commands. The log is
    // opened with >>, so calls accumulate across agent runs. is-active is looked for in $2 since
    // $1 is --user. The texts land inside single quotes, so answer and state must not contain one.
    script << "#!/bin/sh\necho \"$*\" >> '" << calls_.string() << "'\n"
           << "if [ \"$2\" = is-active ]; then echo '" << state << "'; exit " << state_status << "; fi\n"
           << "echo '" << answer << "'\nexit " << status << "\n";
    // Closing flushes the script, and Linux refuses to execute a file that is still open for
    // writing.
    script.close();
    std::filesystem::permissions(systemctl, std::filesystem::perms::owner_all);
  }

  // The environment is rebuilt on each call, and USER is the name expected later in the printed
  // enable-linger command. An empty cwd is the default; the relative path test passes its own.
  ProcessResult agent(std::vector<std::string> args, std::string cwd = {}) const {
    ProcessOptions options;
    options.args = std::move(args);
    options.cwd = std::move(cwd);
    options.env = {{"HOME", home_.string()},       {"XDG_CONFIG_HOME", home_.string()}, {"PATH", bin_.string()},
                   {"USER", "player1"},            {"VELMORA_CONFIG", std::nullopt}};
    return run_process(agent_binary(), options);
  }

  std::filesystem::path home_, config_, unit_, calls_, bin_;
};

TEST_F(ServiceCommand, WithoutAUserManagerTheUnitIsWrittenAndTheCommandsPrinted) {
  const std::string no_bus = "Failed to connect to bus: No medium found";
  // Both the general answer and is-active fail with the bus message, so install and the later
  // status query meet the same unreachable manager.
  fake_systemctl(no_bus, 1, no_bus, 1);
  const auto installed = agent({"service", "install"});
  ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
  EXPECT_EQ(read_text_file(unit_),
            "[Unit]\n"
            "Description=Velmora agent: forwards this machine's game servers through the Edge\n\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"" + agent_binary() + "\" \"run\" \"--config\" \"" + config_.string() + "\"\n"
            "Restart=on-failure\n"
            "RestartSec=5\n\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  EXPECT_THAT(installed.out, HasSubstr("Wrote the service unit " + unit_.string() + "\n"));
  EXPECT_THAT(installed.out, HasSubstr("systemctl --user is not reachable here (Failed to connect to bus: No medium found)"));
  EXPECT_THAT(installed.out, HasSubstr("  systemctl --user daemon-reload\n  systemctl --user enable --now velmora-agent.service\n"));
  EXPECT_THAT(installed.out, HasSubstr("  loginctl enable-linger player1\n"));
  EXPECT_EQ(read_text_file(calls_), "--user daemon-reload\n");  // nothing enabled after a failed reload

  const auto status = agent({"service", "status"});
  EXPECT_EQ(status.exit_status, 1);  // not known to run
  EXPECT_EQ(status.out, "velmora-agent.service is installed (" + unit_.string() +
                            "); whether it runs is unknown: systemctl --user is not reachable here (" + no_bus + ")\n");
}

TEST_F(ServiceCommand, MissingSystemctlIsReportedLikeAnUnreachableOne) {
  // No fake systemctl was written, so bin_ is empty and starting the command itself fails. Install
  // still exits 0 and leaves the unit.
  const auto installed = agent({"service", "install", "--config", config_.string()});
  ASSERT_EQ(installed.exit_status, 0) << installed.err;
  EXPECT_TRUE(std::filesystem::exists(unit_));
  EXPECT_THAT(installed.out, HasSubstr("not reachable here (cannot start systemctl: No such file or directory)"));
  EXPECT_THAT(installed.out, HasSubstr("loginctl enable-linger player1"));

  const auto removed = agent({"service", "uninstall"});
  ASSERT_EQ(removed.exit_status, 0) << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("  systemctl --user stop velmora-agent.service\n"));
  EXPECT_THAT(removed.out, HasSubstr("Removed the service unit " + unit_.string()));
  EXPECT_FALSE(std::filesystem::exists(unit_));
}

TEST_F(ServiceCommand, WithAUserManagerItIsEnabledReportedAndRemoved) {
  fake_systemctl("", 0);
  const auto installed = agent({"service", "install"});
  ASSERT_EQ(installed.exit_status, 0) << installed.err;
  EXPECT_THAT(installed.out, HasSubstr("Enabled and started velmora-agent.service"));
  EXPECT_THAT(installed.out, Not(HasSubstr("not reachable")));
  EXPECT_THAT(installed.out, HasSubstr("loginctl enable-linger player1"));
  // An exact comparison: the reload precedes enable, and restart is a separate call. In systemd,
  // restart also starts a stopped unit and makes a running one pick up the new file.
  EXPECT_EQ(read_text_file(calls_),
            "--user daemon-reload\n--user enable velmora-agent.service\n--user restart velmora-agent.service\n");

  // Status 0 only for a service that runs: a script can ask it.
  const auto running = agent({"service", "status"});
  EXPECT_EQ(running.out, "velmora-agent.service is installed (" + unit_.string() + ") and running\n");
  EXPECT_EQ(running.exit_status, 0);
  // Rewrites the script but keeps the log. Only is-active changes: it prints "failed" and exits 3,
  // and the agent turns that into "not running (failed)" with exit status 1.
  fake_systemctl("", 0, "failed", 3);
  const auto failed = agent({"service", "status"});
  EXPECT_EQ(failed.out, "velmora-agent.service is installed (" + unit_.string() + ") and not running (failed)\n");
  EXPECT_EQ(failed.exit_status, 1);

  // Drops the calls logged by install and status, so the next comparison sees uninstall's alone.
  std::filesystem::remove(calls_);
  const auto removed = agent({"service", "uninstall"});
  ASSERT_EQ(removed.exit_status, 0) << removed.err;
  EXPECT_EQ(read_text_file(calls_), "--user disable --now velmora-agent.service\n--user daemon-reload\n");
  EXPECT_FALSE(std::filesystem::exists(unit_));
  const auto absent = agent({"service", "status"});
  EXPECT_EQ(absent.out, "velmora-agent.service is not installed (no " + unit_.string() + ")\n");
  EXPECT_EQ(absent.exit_status, 1);
  // Removing an absent service succeeds, whereas status exits 1 with the same message.
  const auto again = agent({"service", "uninstall"});
  EXPECT_EQ(again.out, "velmora-agent.service is not installed (no " + unit_.string() + ")\n");
  EXPECT_EQ(again.exit_status, 0);
}

TEST_F(ServiceCommand, InstallWithoutASavedConfigurationIsRefused) {
  fake_systemctl("", 0);
  const auto missing = home_ / "elsewhere.json";
  const auto refused = agent({"service", "install", "--config", missing.string()});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "Error: no saved configuration at " + missing.string() +
                             ": pair this machine first with `velmora-agent login`, then install the service\n");
  EXPECT_FALSE(std::filesystem::exists(unit_));
  // The fake would have logged any call, so a missing log proves that the refusal came before
  // systemctl was run.
  EXPECT_FALSE(std::filesystem::exists(calls_));
}

TEST_F(ServiceCommand, InstallWithADamagedConfigurationIsRefused) {
  fake_systemctl("", 0);
  // Truncates the valid file from SetUp to incomplete JSON; the temporary stream closes at the end
  // of the statement, before the agent reads it.
  std::ofstream(config_) << "{\"agent_id\": ";
  const auto refused = agent({"service", "install"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_THAT(refused.err, ::testing::StartsWith("Error: the saved configuration " + config_.string() +
                                                 " cannot be used, so the service would only fail: pair this "
                                                 "machine again with `velmora-agent login`, then install the service\n"));
  EXPECT_FALSE(std::filesystem::exists(unit_));
  EXPECT_FALSE(std::filesystem::exists(calls_));
}

TEST_F(ServiceCommand, RelativeConfigIsMadeAbsoluteAndOddPathsStayOneWord) {
  fake_systemctl("", 0);
  // $HOME is literal here, as no shell expands it. Quotes, spaces, % and $ each have a meaning in
  // a systemd ExecStart line.
  const auto odd_dir = home_ / "my \"games\" 100% $HOME";
  std::filesystem::create_directories(odd_dir);
  std::ofstream(odd_dir / "agent.json") << SAVED_CONFIG;
  const auto installed = agent({"service", "install", "--config", "agent.json"}, odd_dir.string());
  ASSERT_EQ(installed.exit_status, 0) << installed.err;
  // Undoing the C++ escapes, the unit holds \"games\" for the quotes, 100%% for 100% and $$HOME
  // for $HOME, all inside one quoted word. The relative agent.json has become absolute through the
  // child's working directory.
  EXPECT_THAT(read_text_file(unit_), HasSubstr("\"--config\" \"" + home_.string() +
                                          "/my \\\"games\\\" 100%% $$HOME/agent.json\"\n"));
}

}  // namespace
}  // namespace velmora::test
