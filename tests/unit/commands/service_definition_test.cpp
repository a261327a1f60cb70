// What `service install` registers: the words of the unit's ExecStart= line, where the unit goes,
// and the Task Scheduler definition with its command line, for paths people really have.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/service_definition.hpp"
#include "platform/program.hpp"

namespace velmora::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Pins down the text that installing the service hands to systemd and to the Windows Task
// Scheduler, where one wrong quote or escape would change which program or arguments are run.
// Tables pair an input with the exact word, path or quoted argument expected, and refused input
// has to come back as an error or as no path. The task test then runs quoted arguments through the
// XML builder, so both layers of escaping are checked together. The last test goes the other way
// and reads a state out of a schtasks listing.
TEST(ServiceDefinitionTest, SystemdWordsKeepEveryPathOneWord) {
  struct Case {
    std::string_view text;
    std::string word;
  };
  const Case cases[] = {
      {"/usr/local/bin/velmora-agent", "\"/usr/local/bin/velmora-agent\""},
      {"/home/a b/agent.json", "\"/home/a b/agent.json\""},
      {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
      {"100% $HOME ${X}", "\"100%% $$HOME $${X}\""},  // specifiers and variables stay literal
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    auto word = systemd_word(c.text);
    ASSERT_TRUE(word) << c.text;
    EXPECT_EQ(*word, c.word);
  }
  // A newline would end the ExecStart= line and start a directive of its own.
  auto refused = systemd_word("/tmp/x\nExecStartPre=/bin/evil");
  ASSERT_FALSE(refused);
  // The message spells the newline as a visible backslash and n, so the refusal itself stays on
  // one line.
  EXPECT_EQ(refused.error().message(),
            "\"/tmp/x\\nExecStartPre=/bin/evil\" holds a control character, which a systemd unit cannot carry");
}

#ifndef _WIN32  // systemd's paths, joined the POSIX way
TEST(ServiceDefinitionTest, UnitPathFollowsXdgThenHome) {
  struct Case {
    // An unset variable (nullopt) and one set to the empty string are separate inputs; for xdg
    // both fall back to home.
    std::optional<std::string_view> xdg, home;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/x/cfg", "/home/p", "/x/cfg/systemd/user/velmora-agent.service"},
      {std::nullopt, "/home/p", "/home/p/.config/systemd/user/velmora-agent.service"},
      {"", "/home/p", "/home/p/.config/systemd/user/velmora-agent.service"},
      {"relative/cfg", "/home/p", "/home/p/.config/systemd/user/velmora-agent.service"},  // ignored, as XDG says
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "relative", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = systemd_unit_path(c.xdg, c.home);
    // The path is turned into optional text so that "no path" compares equal to a nullopt row,
    // which is what a missing or relative home must give.
    EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.path);
  }
}
#endif

TEST(ServiceDefinitionTest, WindowsArgumentsReadBackAsGiven) {
  struct Case {
    std::string_view text;
    std::string quoted;
  };
  const Case cases[] = {
      {"run", "\"run\""},
      {"C:\\Program Files\\Velmora\\velmora-agent.exe", "\"C:\\Program Files\\Velmora\\velmora-agent.exe\""},
      {"C:\\Users\\p\\", "\"C:\\Users\\p\\\\\""},  // a closing backslash is doubled before the quote
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"", "\"\""},
  };
  // Windows programs read a backslash before a quote as an escape, so only such backslashes are
  // doubled: those in C:\Program Files stay single, while a, backslash, quote, b comes out with
  // three backslashes before the quote.
  for (const auto& c : cases) EXPECT_EQ(platform::windows_argument(c.text), c.quoted) << c.text;
}

TEST(ServiceDefinitionTest, LogonTaskRunsAsTheUserWithoutAdministrator) {
  const ServiceLaunch launch{"C:\\Games & Tools\\velmora-agent.exe",
                             service_run_args("C:\\Users\\p\\AppData\\Roaming\\velmora\\agent.json",
                                              std::filesystem::path("C:\\Users\\p\\AppData\\Roaming\\velmora\\agent.log"))};
  const std::string xml = logon_task_xml(launch, "PC\\p<1>");
  // The user name is XML text here, so its angle brackets must arrive as entities or they would
  // open a tag.
  EXPECT_THAT(xml, HasSubstr("<UserId>PC\\p&lt;1&gt;</UserId>"));
  EXPECT_THAT(xml, HasSubstr("<LogonType>InteractiveToken</LogonType>"));
  EXPECT_THAT(xml, HasSubstr("<RunLevel>LeastPrivilege</RunLevel>"));
  EXPECT_THAT(xml, Not(HasSubstr("HighestAvailable")));
  EXPECT_THAT(xml, HasSubstr("<Command>C:\\Games &amp; Tools\\velmora-agent.exe</Command>"));
  // Two escapes in order: each argument is first quoted for the command line, then the quotes
  // become &quot; for the XML.
  EXPECT_THAT(xml, HasSubstr("<Arguments>&quot;run&quot; &quot;--config&quot; "
                             "&quot;C:\\Users\\p\\AppData\\Roaming\\velmora\\agent.json&quot; &quot;--log-file&quot; "
                             "&quot;C:\\Users\\p\\AppData\\Roaming\\velmora\\agent.log&quot;</Arguments>"));
  EXPECT_THAT(xml, HasSubstr("<RestartOnFailure>"));
  // A zero duration means no time limit; with a limit the Task Scheduler would end a long-running
  // agent.
  EXPECT_THAT(xml, HasSubstr("<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>"));
}

TEST(ServiceDefinitionTest, SchtasksStatusIsTheValueOfItsStatusLine) {
  const std::string listing =
      "\r\nFolder: \\\r\nHostName:                             PC\r\nTaskName:                             \\velmora-agent\r\n"
      "Next Run Time:                        N/A\r\nStatus:                               Running\r\n"
      "Logon Mode:                           Interactive only\r\n";
  EXPECT_EQ(schtasks_status(listing), "Running");
  // The padding after the colon varies and the line may end in a bare newline; neither may end up
  // in the value.
  EXPECT_EQ(schtasks_status("Status: Ready\n"), "Ready");
  EXPECT_EQ(schtasks_status("Statut :   Prêt\r\n"), "");  // another language: no state read
  EXPECT_EQ(schtasks_status(""), "");
}

}  // namespace
}  // namespace velmora::agent
