// The logon task on Windows, against a stand-in schtasks.exe in a SystemRoot of the test's own that
// answers as Windows' own does (or as Wine's, which lists nothing) and records every call.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "commands/service_command.hpp"
#include "commands/service_manager.hpp"
#include "support/windows/fake_system_root.hpp"

namespace velmora::agent {
namespace {

// What Windows' schtasks /Query /FO LIST prints for the task.
std::string listing(const std::string& status) {
  // Starts with a blank line and puts other "key: value" lines around the status, so a reader has
  // to pick out the Status line rather than take the first or last one.
  return "\r\nFolder: \\\r\nHostName:      PLAYER-PC\r\nTaskName:      \\velmora-agent\r\n"
         "Next Run Time: N/A\r\nStatus:        " + status + "\r\nLogon Mode:    Interactive only\r\n";
}
constexpr const char* NOT_FOUND = "ERROR: The system cannot find the file specified.\r\n";

class LogonTask : public test::FakeSystemRoot {
 protected:
  LogonTask() : FakeSystemRoot({"schtasks.exe"}) {}

  struct Outcome {
    Result<int> status;
    std::string out;
  };
  template <typename Action>
  static Outcome run(Action action) {
    // Each action writes to a fresh stream, so an Outcome holds the text of that one call and
    // nothing from earlier ones.
    std::ostringstream out;
    auto status = action(out);
    return {std::move(status), out.str()};
  }
  static Outcome install() {
    // The argument after --log-file is the path the install messages repeat in their "Its log:"
    // line.
    const ServiceLaunch launch{"C:\\Games\\velmora-agent\\velmora-agent.exe",
                               {"run", "--config", "C:\\Users\\p\\agent.json", "--log-file", "C:\\Users\\p\\agent.log"}};
    return run([&](std::ostream& out) { return install_service(launch, out); });
  }
  static Outcome uninstall() { return run([](std::ostream& out) { return uninstall_service(out); }); }
  static Outcome status() {
    return run([](std::ostream& out) { return service_command(ServiceArgs{.action = ServiceAction::Status}, out); });
  }
  // The verbs schtasks was called with, in order.
  std::string verbs() const {
    // The record has one call per line with the verb first. Cutting at the first space drops the
    // arguments, and a space follows each verb, so "/Query /XYZ" style calls become "/Query " and
    // expected texts end in a space.
    std::istringstream calls(written("calls"));
    std::string line, out;
    while (std::getline(calls, line)) out += line.substr(0, line.find(' ')) + " ";
    return out;
  }
};

TEST_F(LogonTask, StatusSaysWhatSchtasksShowedAndIsZeroOnlyWhenTheTaskRuns) {
  struct Case {
    const char* name;
    int query_status;
    std::string query_output;
    int exit_status;
    std::string out;
  };
  const Case cases[] = {
      {"running", 0, listing("Running"), 0, "The task velmora-agent is installed and running\n"},
      {"ready", 0, listing("Ready"), 1, "The task velmora-agent is installed and not running (Ready)\n"},
      {"not installed", 1, NOT_FOUND, 1, "The task velmora-agent is not installed\n"},
      {"Wine's empty answer", 0, "", 1,
       "Whether the task velmora-agent is installed and runs is unknown: schtasks /Query printed nothing\n"},
      {"another language", 0, "Statut: En cours d'ex\xc3\xa9cution", 1,
       "The task velmora-agent is installed; whether it runs is unknown, schtasks says: Statut: En cours "
       "d'ex\xc3\xa9cution\n"},
      // German keeps the key: its running state must not read as "not running".
      {"German", 0, "Status:        Wird ausgef\xc3\xbchrt", 1,
       "The task velmora-agent is installed; whether it runs is unknown, schtasks says: Status:        Wird "
       "ausgef\xc3\xbchrt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("Query", c.query_status, c.query_output);
    const auto shown = status();
    // An absent task or an unreadable answer is still a result with a number and a text, not an
    // error; that is why the Result must hold a value in every row.
    ASSERT_TRUE(shown.status) << shown.status.error().message();
    EXPECT_EQ(*shown.status, c.exit_status);
    EXPECT_EQ(shown.out, c.out);
  }
}

TEST_F(LogonTask, InstallReplacesTheTaskEndsTheOldProgramAndChecksThatTheNewOneRuns) {
  // The final /Query reads this answer, and it is what turns the outcome into status 0 with the
  // "Registered and started" text.
  answer("Query", 0, listing("Running"));
  const auto installed = install();
  ASSERT_TRUE(installed.status) << installed.status.error().message();
  EXPECT_EQ(*installed.status, 0);
  EXPECT_EQ(installed.out,
            "Registered and started the task velmora-agent: it starts at every logon and restarts after a failure.\n"
            "Its log: C:\\Users\\p\\agent.log\n");
  // /F replaces the task of an earlier install (its program path too); /End stops that program.
  EXPECT_EQ(verbs(), "/Create /End /Run /Query ");
  // Stops before the XML file's path, which the test does not fix.
  EXPECT_NE(written("calls").find("/Create /TN velmora-agent /XML "), std::string::npos) << written("calls");
  // The verbs drop all arguments, so the flag is looked for in the raw record, as the last word of
  // a line.
  EXPECT_NE(written("calls").find(" /F\n"), std::string::npos) << written("calls");
}

TEST_F(LogonTask, InstallSaysWhenTheStartedTaskIsNotRunningOrCannotBeSeen) {
  struct Case {
    const char* name;
    int run_status;
    std::string query_output;
    // Only the first line differs between rows; the log line follows in each case, so the user can
    // find the log even when the start failed.
    std::string first_line;
  };
  const Case cases[] = {
      {"ended at once", 0, listing("Ready"),
       "Registered the task velmora-agent and started it, but it is not running (Ready). It starts again at the next "
       "logon.\n"},
      {"Wine", 0, "",
       "Registered the task velmora-agent and started it; whether it runs is unknown: schtasks /Query printed nothing\n"},
      {"refused start", 1, listing("Ready"),
       "Registered the task velmora-agent; starting it now failed (it gave no reason, exit status 1). It starts at the "
       "next logon.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No output is given with the status, so for the refused start the message has to say that
    // there was no reason and fall back to the exit status 1.
    answer("Run", c.run_status);
    // In the refused row the listing says Ready, yet the expected text speaks of the failed start:
    // the failure of /Run takes precedence over what /Query would show.
    answer("Query", 0, c.query_output);
    const auto installed = install();
    ASSERT_TRUE(installed.status) << installed.status.error().message();
    // The task is registered but not seen running, so the result is a value of 1 rather than an
    // error or a 0.
    EXPECT_EQ(*installed.status, 1);
    EXPECT_EQ(installed.out, c.first_line + "Its log: C:\\Users\\p\\agent.log\n");
  }
}

TEST_F(LogonTask, UninstallOfNoTaskSaysSoWithStatusZero) {
  struct Case {
    const char* name;
    int query_status;
    std::string query_output;
    std::string verbs;
  };
  // A failing /Query settles the matter at once. An empty but successful one does not, so the
  // removal is tried, and after the failed /Delete a second /Query that still lists nothing leads
  // to "not installed".
  const Case cases[] = {
      {"Windows", 1, NOT_FOUND, "/Query "},
      // Wine's /Query succeeds with nothing; its /Delete of a missing task fails without a word.
      {"Wine", 0, "", "/Query /End /Delete /Query "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls add up in this file over the life of the fixture; without removing it the second row
    // would also see the first row's "/Query ".
    std::filesystem::remove(root_ / "out" / "calls");
    answer("Query", c.query_status, c.query_output);
    // Used by the Wine row only: in the Windows row the expected verbs end before any /Delete.
    answer("Delete", 1);
    const auto removed = uninstall();
    ASSERT_TRUE(removed.status) << removed.status.error().message();
    EXPECT_EQ(*removed.status, 0);
    EXPECT_EQ(removed.out, "The task velmora-agent is not installed\n");
    EXPECT_EQ(verbs(), c.verbs);
  }
}

TEST_F(LogonTask, UninstallRemovesAListedTaskAndReportsARefusalWithItsReason) {
  answer("Query", 0, listing("Running"));
  const auto removed = uninstall();
  ASSERT_TRUE(removed.status) << removed.status.error().message();
  EXPECT_EQ(removed.out, "Removed the task velmora-agent\n");
  // A /Delete that succeeds is taken at its word, so no second /Query follows as it does when the
  // delete fails. /End comes first so the running program is stopped before its task goes.
  EXPECT_EQ(verbs(), "/Query /End /Delete ");

  answer("Delete", 1, "ERROR: Access is denied.\r\n");
  const auto refused = uninstall();
  ASSERT_FALSE(refused.status);
  // The reason is schtasks' own output with its line ending trimmed off.
  EXPECT_EQ(refused.status.error().message(), "schtasks could not remove the task velmora-agent: ERROR: Access is denied.");
}

}  // namespace
}  // namespace velmora::agent
#endif
