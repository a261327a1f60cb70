#include "pairing/login_command.hpp"

#include <gtest/gtest.h>

namespace velmora::agent {
namespace {

// The next-step line is copied into the system's shell as it is: a path with blanks or shell
// characters must arrive as one word, read back exactly.
TEST(RunCommandLine, QuotesThePathOnlyWhenTheShellWouldSplitOrExpandIt) {
  struct Case {
    CommandShell shell;
    std::optional<std::filesystem::path> config;
    std::string line;
  };
  const Case cases[] = {
      {CommandShell::Posix, std::nullopt, "velmora-agent run"},
      {CommandShell::Posix, "/home/ana/.config/velmora/agent.json", "velmora-agent run --config /home/ana/.config/velmora/agent.json"},
      {CommandShell::Posix, "/srv/my server/agent.json", "velmora-agent run --config '/srv/my server/agent.json'"},
      {CommandShell::Posix, "/srv/it's/$HOME*.json", "velmora-agent run --config '/srv/it'\\''s/$HOME*.json'"},
      {CommandShell::Cmd, std::nullopt, "velmora-agent run"},
      {CommandShell::Cmd, "C:\\Users\\ana\\AppData\\Roaming\\velmora\\agent.json",
       "velmora-agent run --config C:\\Users\\ana\\AppData\\Roaming\\velmora\\agent.json"},
      {CommandShell::Cmd, "C:\\Users\\Ana Silva\\agent.json", "velmora-agent run --config \"C:\\Users\\Ana Silva\\agent.json\""},
      {CommandShell::Cmd, "D:\\it's & (mine)\\agent.json", "velmora-agent run --config \"D:\\it's & (mine)\\agent.json\""},
  };
  for (const Case& c : cases) EXPECT_EQ(run_command_line(c.config, c.shell), c.line) << c.line;
}

}  // namespace
}  // namespace velmora::agent
