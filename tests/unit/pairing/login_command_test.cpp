#include "pairing/login_command.hpp"

#include <gtest/gtest.h>

namespace velmora::agent {
namespace {

// The next-step line is copied into a shell as it is: a path with blanks or shell characters
// must arrive as one word.
TEST(RunCommandLine, QuotesThePathOnlyWhenAShellWouldSplitOrExpandIt) {
  struct Case {
    std::optional<std::filesystem::path> config;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, "velmora-agent run"},
      {"/home/ana/.config/velmora/agent.json", "velmora-agent run --config /home/ana/.config/velmora/agent.json"},
      {"/srv/my server/agent.json", "velmora-agent run --config '/srv/my server/agent.json'"},
      {"/srv/it's/$HOME*.json", "velmora-agent run --config '/srv/it'\\''s/$HOME*.json'"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_command_line(c.config), c.line);
}

}  // namespace
}  // namespace velmora::agent
