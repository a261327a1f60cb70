// `--local-ports`: the list's own rules, where `run` and `service install` take it from, the
// errors that name the option and what is wrong, and the service definition passing it on.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/local_ports.hpp"
#include "commands/command_line.hpp"
#include "commands/service_definition.hpp"

namespace velmora::agent {
namespace {

// Each row goes through `LocalPortList::parse`, and an accepted list is compared by its canonical
// text, not by the spelling it came in. The lookups after the table then check which ports a
// parsed list covers.
TEST(LocalPortList, ReadsPortsAndRangesAndRefusesEverythingElseSayingWhy) {
  struct Case {
    const char* text;
    std::string canonical;  // empty: refused
    std::string error;
  };
  // The expected texts pin how an item is taken apart. Spaces around ports, commas and dashes
  // vanish, and a range of one port, `7000-7000`, shrinks to `7000`. An item splits at its first
  // dash: `1-2-3` gives start `1` and end `2-3`, so the message names `2-3`, and `-5` has an empty
  // start, so the message names `""`.
  const Case cases[] = {
      {"25565", "25565", ""},
      {"25565,19132-19133", "25565,19132-19133", ""},
      {" 25565 , 19132 - 19133 ", "25565,19132-19133", ""},
      {"1-65535", "1-65535", ""},
      {"7000-7000", "7000", ""},
      {"", "", "the list is empty: give ports or ranges such as 25565,19132-19133"},
      {"25565,", "", "item 2 is empty: a list is ports or ranges separated by single commas"},
      {"25565,,19132", "", "item 2 is empty: a list is ports or ranges separated by single commas"},
      {"0", "", "\"0\" is not a port: ports are whole numbers from 1 to 65535"},
      {"65536", "", "\"65536\" is not a port: ports are whole numbers from 1 to 65535"},
      {"+80", "", "\"+80\" is not a port: ports are whole numbers from 1 to 65535"},
      {"ssh", "", "\"ssh\" is not a port: ports are whole numbers from 1 to 65535"},
      {"25565;19132", "", "\"25565;19132\" is not a port: ports are whole numbers from 1 to 65535"},
      {"19133-19132", "", "the range \"19133-19132\" ends below its start"},
      {"1-2-3", "", "\"2-3\" is not a port: ports are whole numbers from 1 to 65535"},
      {"-5", "", "\"\" is not a port: ports are whole numbers from 1 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = LocalPortList::parse(c.text);
    // An empty `canonical` selects the refusal branch, so a new row for an accepted list must fill
    // it in, or the test will demand an error.
    if (c.canonical.empty()) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().message(), c.error);
    } else {
      ASSERT_TRUE(list) << list.error().message();
      EXPECT_EQ(list->text(), c.canonical);
    }
  }
  const auto list = LocalPortList::parse("25565,19132-19133");
  ASSERT_TRUE(list);
  for (std::uint16_t port : {25565, 19132, 19133}) EXPECT_TRUE(list->contains(port)) << port;
  // These are the neighbours just outside the single port and both ends of the range, which would
  // catch an off-by-one, plus two unrelated ports.
  for (std::uint16_t port : {25564, 25566, 19131, 19134, 22, 9477}) EXPECT_FALSE(list->contains(port)) << port;
}

using PortsEnv = std::map<std::string, std::string>;

// Variables come from the `env` map and not from the process environment, so rows cannot affect
// each other.
std::variant<Cli, CommandLineExit> parse_ports_line(const std::vector<std::string>& args, const PortsEnv& env) {
  return parse_arguments(args, [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    // An absent variable is `nullopt`, which differs from one set to an empty string: the first
    // means no list, the second is refused as an empty list.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// The list a command line gives `run` or `service install`: its canonical text, "-" without one,
// or the error line.
std::string local_ports_of(const std::vector<std::string>& args, const PortsEnv& env = {}) {
  auto outcome = parse_ports_line(args, env);
  // The error line has to be returned first, as `std::get<Cli>` throws when the outcome is an
  // exit.
  if (auto* exit = std::get_if<CommandLineExit>(&outcome)) return exit->err;
  const auto& command = *std::get<Cli>(outcome).command;
  // Only `run` and `service install` lines belong here: with any other command the second
  // `std::get` throws.
  const auto& list = std::holds_alternative<RunArgs>(command) ? std::get<RunArgs>(command).local_ports
                                                              : std::get<ServiceArgs>(command).local_ports;
  return list ? list->text() : "-";
}

TEST(LocalPortsOption, RunAndServiceInstallTakeItFromTheOptionOrItsVariable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    PortsEnv env;
    std::string expected;
  };
  // Both places a list can come from are tried for both commands. When both are set the option
  // wins: `25566` beats the variable's `25565`. A bad value from the variable is reported under
  // the variable's name, with the option in brackets.
  const Case cases[] = {
      {"run without it", {"run"}, {}, "-"},
      {"run with it", {"run", "--local-ports", "25565,19132-19133"}, {}, "25565,19132-19133"},
      {"run from the variable", {"run"}, {{"VELMORA_LOCAL_PORTS", "25565"}}, "25565"},
      {"the option beats the variable", {"run", "--local-ports=25566"}, {{"VELMORA_LOCAL_PORTS", "25565"}}, "25566"},
      {"service install with it", {"service", "install", "--local-ports", "19132"}, {}, "19132"},
      {"service install from the variable", {"service", "install"}, {{"VELMORA_LOCAL_PORTS", "19132-19133"}},
       "19132-19133"},
      {"a bad list", {"run", "--local-ports", "25565,ssh"}, {},
       "error: invalid value '25565,ssh' for --local-ports: \"ssh\" is not a port: ports are whole "
       "numbers from 1 to 65535\n"},
      {"a bad list from the variable", {"service", "install"}, {{"VELMORA_LOCAL_PORTS", ""}},
       "error: invalid value '' for VELMORA_LOCAL_PORTS (for --local-ports): the list is empty: give ports or ranges such as "
       "25565,19132-19133\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_ports_of(c.args, c.env), c.expected) << c.name;
}

TEST(LocalPortsOption, TheServiceStartsRunWithTheSameList) {
  // The space after the comma is deliberate: the service must receive the canonical text,
  // `25565,19132-19133`, as one argument without spaces.
  const auto list = LocalPortList::parse("25565, 19132-19133");
  ASSERT_TRUE(list);
  EXPECT_EQ(service_run_args("/home/p/.config/velmora/agent.json", std::nullopt, *list),
            (std::vector<std::string>{"run", "--config", "/home/p/.config/velmora/agent.json", "--local-ports",
                                      "25565,19132-19133"}));
  // Without a list the option is left out altogether; passing it with an empty value would make
  // `run` refuse to start.
  EXPECT_EQ(service_run_args("/home/p/.config/velmora/agent.json", std::nullopt),
            (std::vector<std::string>{"run", "--config", "/home/p/.config/velmora/agent.json"}));
}

}  // namespace
}  // namespace velmora::agent
